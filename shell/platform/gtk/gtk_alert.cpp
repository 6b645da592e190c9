/*
 * Builds a message dialog from an alert and later translates the dialog's response back. The two
 * halves agree on two things: button codes count up from kAlertFirstButtonReturn, and the optional
 * text field is found through data attached to the dialog.
 */
#include "platform/gtk/gtk_alert.hpp"

#include <gtk/gtk.h>

namespace vellumo::platform::gtk {
namespace {

constexpr const char* kFieldKey = "vellumo-alert-field";

}  // namespace

GtkWidget* createAlertDialog(GtkWindow* parent, const Alert& alert) {
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_OTHER,
        GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
    if (!alert.informativeText.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        // The third button, at index 2, answers kAlertFirstButtonReturn + 2.
        GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(),
                                                  kAlertFirstButtonReturn + static_cast<int>(i));
        // Without this an underscore in a label would vanish and become a keyboard shortcut.
        gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    }
    if (!alert.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), kAlertFirstButtonReturn);
    if (alert.textField) {
        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(entry), alert.textField->c_str());
        // Enter in the field then gives the default response, the first button's.
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_widget_set_size_request(entry, 280, -1);
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        gtk_box_pack_end(GTK_BOX(area), entry, FALSE, FALSE, 0);
        gtk_widget_show(entry);
        // A plain pointer without a destroy function: the dialog's widget tree owns the entry.
        g_object_set_data(G_OBJECT(dialog), kFieldKey, entry);
    }
    return dialog;
}

AlertResponse alertResponse(GtkWidget* dialog, int responseId) {
    AlertResponse response;
    // GTK's own responses, such as the negative one for closing the dialog, are no button and
    // become kAlertDismissed.
    response.code = responseId >= kAlertFirstButtonReturn ? responseId : kAlertDismissed;
    // Reads the live entry, so this must be called before the dialog is destroyed.
    if (auto* entry = static_cast<GtkEntry*>(g_object_get_data(G_OBJECT(dialog), kFieldKey)))
        response.text = gtk_entry_get_text(entry);
    return response;
}

}  // namespace vellumo::platform::gtk
