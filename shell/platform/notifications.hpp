#pragma once
// Desktop notifications.

#include "platform/completion.hpp"

#include <string>

namespace vellumo::platform {

struct Notification {
    std::string identifier;  // a later notice with the same identifier stands for this one
    std::string title;
    std::string body;
    bool defaultSound = true;
};

enum class AuthorizationStatus { notDetermined = 0, denied = 1, authorized = 2, provisional = 3 };

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;

    // Asks for permission (the user may be asked); `granted` is answered once.
    virtual void requestAuthorization(Completion<bool> granted) = 0;
    // What permission there is now, without asking anyone.
    virtual void getAuthorizationStatus(Completion<AuthorizationStatus> status) = 0;
    // Posts `notification` at once; `added` tells whether it was taken.
    virtual void add(const Notification& notification, Completion<bool> added) = 0;
};

}  // namespace vellumo::platform
