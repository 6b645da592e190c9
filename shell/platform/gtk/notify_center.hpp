#pragma once
// Notifications through the freedesktop notification service on the session bus (libnotify).
// There is no per-application permission there: a service that is running counts as granted,
// and, when the user may be asked, one the bus can start on demand counts too.

#include "platform/notifications.hpp"

namespace vellumo::platform::gtk {

class NotifyCenter final : public NotificationCenter {
public:
    NotifyCenter();
    ~NotifyCenter() override;
    NotifyCenter(const NotifyCenter&) = delete;
    NotifyCenter& operator=(const NotifyCenter&) = delete;

    void requestAuthorization(Completion<bool> granted) override;
    void getAuthorizationStatus(Completion<AuthorizationStatus> status) override;
    void add(const Notification& notification, Completion<bool> added) override;
};

}  // namespace vellumo::platform::gtk
