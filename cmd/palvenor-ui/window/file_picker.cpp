/*
 * Shows a modal file chooser on the main loop and hands the chosen path to the blocked caller
 * through a promise.
 */
#include "cmd/palvenor-ui/window/file_picker.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "cmd/palvenor-ui/window/web_window.h"

namespace palvenor::window {

Result<std::string> PickFile(const std::string& title, const std::string& dir) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto result = answer->get_future();
  RunOnMain([answer, title, dir] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), dir.c_str());
    std::string path;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // A null name leaves path empty, the same answer as a cancel.
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = name;
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    answer->set_value(path);
  });
  return result.get();
}

}  // namespace palvenor::window
