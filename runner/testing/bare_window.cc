// A bare gtkmm window of kivo-desktop's first size: the yardstick of the start-up benchmark.

#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>

int main(int argc, char** argv) {
  auto app = Gtk::Application::create(argc, argv);
  Gtk::ApplicationWindow window;
  window.set_title("bare");
  window.set_default_size(800, 600);
  return app->run(window);
}
