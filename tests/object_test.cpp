/*
 * Checks the common base of nodes and their elements: a kind, a name, a parent pointer and the
 * dotted path made from them. The objects live on the stack and are linked by plain parent
 * pointers.
 */
#include <qn/object.hpp>

#include <gtest/gtest.h>

#include <type_traits>

namespace {

using qn::Object;

TEST(Object, StartsUnnamedAndUnowned) {
    Object o(Object::Type::Input);
    EXPECT_EQ(o.objectType(), Object::Type::Input);
    EXPECT_EQ(o.name(), "");
    EXPECT_EQ(o.parent(), nullptr);
    EXPECT_EQ(o.objectPath(), "");
    // Without virtual functions an Object pointer must not be used to delete a derived object.
    static_assert(!std::is_polymorphic_v<Object>);
}

// Pins the numbers, so inserting or reordering a kind fails here.
TEST(Object, KindsHaveFixedValues) {
    EXPECT_EQ(static_cast<int>(Object::Type::Node), 0);
    EXPECT_EQ(static_cast<int>(Object::Type::Input), 1);
    EXPECT_EQ(static_cast<int>(Object::Type::Output), 2);
    EXPECT_EQ(static_cast<int>(Object::Type::Property), 3);
    EXPECT_EQ(static_cast<int>(Object::Type::Method), 4);
}

TEST(Object, PathSkipsTheUnnamedRoot) {
    Object root(Object::Type::Node);
    Object camera(Object::Type::Node);
    Object image(Object::Type::Output);
    camera.setName("camera");
    camera.setParent(&root);
    image.setName("image");
    image.setParent(&camera);
    EXPECT_EQ(camera.objectPath(), "camera");
    EXPECT_EQ(image.objectPath(), "camera.image");

    root.setName("app");
    // The path follows the present names of all parents, so a rename higher up shows at once.
    EXPECT_EQ(image.objectPath(), "app.camera.image");
    camera.setName("cam");
    EXPECT_EQ(image.objectPath(), "app.cam.image");
}

TEST(Object, EmptyAndDottedNamesAreKeptAsGiven) {
    Object a(Object::Type::Node);
    Object unnamed(Object::Type::Node);
    Object b(Object::Type::Property);
    a.setName("a");
    unnamed.setParent(&a);
    b.setName("b");
    b.setParent(&unnamed);
    EXPECT_EQ(unnamed.objectPath(), "a.");
    // Only an unnamed root is skipped; an unnamed parent further down leaves an empty segment
    // between two dots.
    EXPECT_EQ(b.objectPath(), "a..b");

    Object x(Object::Type::Node);
    Object dotted(Object::Type::Method);
    x.setName("x");
    dotted.setName("a.b");
    EXPECT_EQ(dotted.objectPath(), "a.b");
    dotted.setParent(&x);
    EXPECT_EQ(dotted.objectPath(), "x.a.b");
}

} // namespace
