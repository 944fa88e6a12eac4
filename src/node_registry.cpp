/*
 * Keeps factories under type names and makes nodes from them on request. The registry owns a
 * factory from its registration until it is unregistered. Nothing here locks.
 */
#include <qn/node.hpp>

#include <boost/core/demangle.hpp>

#include <stdexcept>
#include <utility>

namespace qn {

NodeFactory::~NodeFactory() = default;

NodeRegistry* NodeRegistry::defaultRegistry() {
    // Never destroyed: factories registered by static initialisers of other libraries must stay
    // usable until the very end of the process.
    static NodeRegistry* registry = new NodeRegistry;
    return registry;
}

// The first registration of a name wins, as `try_emplace` leaves an existing entry alone. Moving
// into `taken` empties the caller's pointer either way; a refused factory is destroyed with
// `taken` on return.
void NodeRegistry::registerNode(const std::string& name, std::unique_ptr<NodeFactory>&& factory) {
    std::unique_ptr<NodeFactory> taken = std::move(factory);
    factories.try_emplace(name, std::move(taken));
}

void NodeRegistry::unregisterNode(const std::string& name) { factories.erase(name); }

std::unique_ptr<NodeBase> NodeRegistry::createNodeInstance(const std::string& name) {
    const auto it = factories.find(name);
    if (it == factories.end()) {
        throw std::out_of_range("node type \"" + name + "\" is not registered");
    }
    return it->second->create();
}

// `typeid` of the object itself names the class actually made, so `made` must not be null.
void NodeRegistry::throwWrongType(const std::string& name, const NodeBase* made,
                                  const std::type_info& wanted) {
    throw std::invalid_argument("node type \"" + name + "\" makes a " +
                                boost::core::demangle(typeid(*made).name()) + ", not a " +
                                boost::core::demangle(wanted.name()));
}

} // namespace qn
