#pragma once
// Alerts as GtkMessageDialogs: the message as the only main text, no icon, the buttons in order.

#include "platform/alert.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace vellumo::platform::gtk {

// A modal dialog for `alert`, transient for `parent` when there is one; not shown yet.
GtkWidget* createAlertDialog(GtkWindow* parent, const Alert& alert);

// What the dialog's answer `responseId` means, with the text of its field.
AlertResponse alertResponse(GtkWidget* dialog, int responseId);

}  // namespace vellumo::platform::gtk
