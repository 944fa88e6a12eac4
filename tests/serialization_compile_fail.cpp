// Field names that do not match the fields of their call must not compile.
#include <qn/serialization.hpp>

#include <sstream>

struct Pair {
    template <class Fields>
    void fields(Fields& f) {
#if QN_CASE == 1
        f(qn::fieldNames("a"), a, b);
#elif QN_CASE == 2
        f(a, qn::fieldNames("b"), b);
#else
        f(qn::fieldNames("a", "b"), a, b);
#endif
    }
    int a = 0;
    int b = 0;
};

int main() {
    std::ostringstream out;
    qn::FieldWriter writer(out);
    Pair pair;
    pair.fields(writer);
    qn::FieldLayout layout;
    pair.fields(layout);
    return 0;
}
