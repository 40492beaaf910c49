#include "ui/corvane/desktop_ports_view.h"

#include "common/log/log.h"

#include <gtkmm.h>

namespace corvane {

void GtkUrlOpener::Open(const std::string& url) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(parent_ ? parent_->gobj() : nullptr, url.c_str(), GDK_CURRENT_TIME,
                              &error)) {
    // Not reported to the user: the desktop has said why, if it could.
    quarl::log::Warn("could not open an address",
                     quarl::log::F("error", error ? error->message : "unknown"));
    if (error) g_error_free(error);
  }
}

void GtkClipboard::SetText(const std::string& text) { Gtk::Clipboard::get()->set_text(text); }

void GtkClipboard::RequestText(std::function<void(std::optional<std::string>)> done) {
  Gtk::Clipboard::get()->request_text([done = std::move(done)](const Glib::ustring& text) {
    // An empty text is what GTK gives for a clipboard without text.
    done(text.empty() ? std::nullopt : std::optional<std::string>(text));
  });
}

void GtkClipboard::RequestImage(std::function<void(std::optional<std::string>)> done) {
  Gtk::Clipboard::get()->request_image(
      [done = std::move(done)](const Glib::RefPtr<Gdk::Pixbuf>& pixbuf) {
        if (!pixbuf) return done(std::nullopt);
        gchar* buffer = nullptr;
        gsize size = 0;
        try {
          pixbuf->save_to_buffer(buffer, size, "png");
        } catch (const Glib::Error& e) {
          quarl::log::Warn("could not encode the clipboard's picture",
                           quarl::log::F("error", e.what().raw()));
          return done(std::nullopt);
        }
        std::string bytes(buffer, size);
        g_free(buffer);
        done(std::move(bytes));
      });
}

void GtkFilePicker::Pick(ports::FilePickRequest request,
                         std::function<void(std::optional<std::string>)> done) {
  Glib::RefPtr<Gtk::FileChooserNative> chooser = Glib::wrap(
      gtk_file_chooser_native_new(request.title.c_str(), parent_ ? parent_->gobj() : nullptr,
                                  request.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                  : request.save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN,
                                  nullptr, nullptr));
  if (request.in_documents) {
    std::string start = Glib::get_user_special_dir(Glib::USER_DIRECTORY_DOCUMENTS);
    if (start.empty() || !Glib::file_test(start, Glib::FILE_TEST_IS_DIR)) {
      start = Glib::get_home_dir();
    }
    chooser->set_current_folder(start);
  }
  if (request.save && !request.suggested_name.empty()) {
    chooser->set_current_name(request.suggested_name);
  }
  if (!request.patterns.empty()) {
    auto filter = Gtk::FileFilter::create();
    for (const std::string& p : request.patterns) filter->add_pattern(p);
    chooser->add_filter(filter);
  }
  chooser->signal_response().connect([chooser, done = std::move(done)](int response) {
    if (response == Gtk::RESPONSE_ACCEPT) {
      done(chooser->get_filename());
    } else {
      done(std::nullopt);
    }
  });
  chooser->show();
}

void LoggedDeepLinks::AddSubscription(std::string, std::string) {
  ++received_;
  quarl::log::Info("deep link reached its port", quarl::log::F("kind", "subscription"));
}

void LoggedDeepLinks::AddNodes(std::string, std::string, bool replace) {
  ++received_;
  quarl::log::Info("deep link reached its port", quarl::log::F("kind", "nodes"),
                   quarl::log::F("replace", replace));
}

void LoggedDeepLinks::LoginCallback(std::string) {
  ++received_;
  quarl::log::Info("deep link reached its port", quarl::log::F("kind", "login"));
}

}  // namespace corvane
