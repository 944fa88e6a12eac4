// The registry of node types: factories by type name, so that nodes can be created from a name.
#pragma once

#include <qn/export.hpp>

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace qn {

class NodeBase;

/// Creates nodes of one type; clients write one factory per node type.
class QN_API NodeFactory {
public:
    virtual ~NodeFactory();
    /// A new node, owned by the caller, fresh from its constructor (no name, no parent).
    virtual std::unique_ptr<NodeBase> create() = 0;
};

/// The factory of node type `T`: `create` returns `std::make_unique<T>()`.
template <typename T>
class NodeFactoryFor final : public NodeFactory {
    static_assert(std::is_base_of_v<NodeBase, T>, "NodeFactoryFor<T>: T must derive from NodeBase");

public:
    std::unique_ptr<NodeBase> create() override { return std::make_unique<T>(); }
};

/// Node factories by type name, so that nodes can be created from a name.
///
/// Nothing locks: register, unregister and create from one thread at a time. The first call of
/// `defaultRegistry()` must not race with another one.
class QN_API NodeRegistry {
public:
    /// The process-wide registry, created empty at the first call and never destroyed.
    static NodeRegistry* defaultRegistry();

    /// Registers `factory` under `name`, taking it over (the caller's pointer is left empty).
    /// The first registration of a name wins: a factory for a taken name is destroyed.
    void registerNode(const std::string& name, std::unique_ptr<NodeFactory>&& factory);
    /// Registers `NodeFactoryFor<T>` under `name`.
    template <typename T>
    void registerNode(const std::string& name) {
        registerNode(name, std::make_unique<NodeFactoryFor<T>>());
    }
    /// Removes and destroys the factory registered under `name`, if any.
    void unregisterNode(const std::string& name);
    /// A new node from the factory registered under `name`, returned as the factory made it.
    /// Throws `std::out_of_range` (`node type "NAME" is not registered`) for an unknown name.
    std::unique_ptr<NodeBase> createNodeInstance(const std::string& name);
    /// The same as a `T`: throws as the untyped form does, and `std::invalid_argument` (`node
    /// type "NAME" makes a Foo, not a Bar`) when the node made is not a `T`, which is destroyed.
    template <typename T>
    std::unique_ptr<T> createNodeInstance(const std::string& name) {
        static_assert(std::is_base_of_v<NodeBase, T>,
                      "qn: createNodeInstance<T> needs a node type derived from qn::NodeBase");
        std::unique_ptr<NodeBase> made = createNodeInstance(name);
        T* typed = dynamic_cast<T*>(made.get());
        if (made && typed == nullptr) {
            throwWrongType(name, made.get(), typeid(T));
        }
        made.release();
        return std::unique_ptr<T>(typed);
    }

private:
    [[noreturn]] static void throwWrongType(const std::string& name, const NodeBase* made,
                                            const std::type_info& wanted);

    std::map<std::string, std::unique_ptr<NodeFactory>> factories;
};

} // namespace qn
