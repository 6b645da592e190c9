/*
 * Hands an action to the first responder in a chain that accepts it, asking the responders afresh
 * on each call, since their answers may change.
 */
#include "platform/responder.hpp"

namespace vellumo::platform {

Responder* targetFor(std::string_view action, std::span<Responder* const> chain) {
    for (Responder* responder : chain) {
        if (responder && responder->respondsTo(action)) return responder;
    }
    return nullptr;
}

bool sendAction(std::string_view action, std::span<Responder* const> chain) {
    Responder* target = targetFor(action, chain);
    if (!target) return false;
    target->perform(action);
    return true;
}

}  // namespace vellumo::platform
