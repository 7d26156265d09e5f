#include "pkg/deskagent/ui/statusmenu.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <X11/Xlib.h>

#include "pkg/deskagent/loop/log.h"

namespace mossgate::deskagent {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Whether a session bus is already there to be asked (GIO would otherwise start one
// through the X display).
bool sessionBusPresent() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return false;
  struct stat st{};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool watcherRuns() {
  if (!sessionBusPresent()) return false;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  bool owned = false;
  if (reply) {
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b;
    g_variant_unref(reply);
  }
  if (err) g_error_free(err);
  g_object_unref(bus);
  return owned;
}

bool trayRuns() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(d);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

}  // namespace

struct StatusMenu::Widgets {
  AppIndicator* indicator = nullptr;
  GtkStatusIcon* tray = nullptr;
  GtkWidget* menu = nullptr;  // owned (ref-sunk)
  // Items of the menu in model order, each with its action.
  struct Hit {
    StatusMenu* menu;
    MenuAction action;
  };
  std::vector<std::unique_ptr<Hit>> hits;
};

StatusMenu::Kind StatusMenu::detect() {
  if (watcherRuns()) return Kind::indicator;
  if (trayRuns()) return Kind::trayIcon;
  return Kind::none;
}

StatusMenu::StatusMenu(Actions actions, std::optional<Kind> kind)
    : actions_(std::move(actions)), kind_(kind ? *kind : detect()) {
  if (kind_ != Kind::none) {
    w_ = std::make_unique<Widgets>();
    w_->menu = gtk_menu_new();
    g_object_ref_sink(w_->menu);
  }
  if (kind_ == Kind::indicator) {
    w_->indicator = app_indicator_new("mossgate-desk-agent", std::string(MenuModel::iconIdle).c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(w_->indicator, std::string(MenuModel::accessibleName).c_str());
    app_indicator_set_status(w_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(w_->indicator, GTK_MENU(w_->menu));
  } else if (kind_ == Kind::trayIcon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    w_->tray = gtk_status_icon_new_from_icon_name(std::string(MenuModel::iconIdle).c_str());
    gtk_status_icon_set_title(w_->tray, std::string(MenuModel::accessibleName).c_str());
    auto popup = +[](GtkStatusIcon*, guint, guint, gpointer menu) {
      gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    };
    auto click = +[](GtkStatusIcon*, gpointer menu) { gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr); };
    g_signal_connect(w_->tray, "popup-menu", G_CALLBACK(popup), w_->menu);
    g_signal_connect(w_->tray, "activate", G_CALLBACK(click), w_->menu);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  const char* kinds[] = {"indicator", "tray icon", "none (no panel to show it in)"};
  agentLog(std::string("menu: status item: ") + kinds[static_cast<int>(kind_)]);
  update(UIState{});
}

StatusMenu::~StatusMenu() {
  *alive_ = false;
  if (!w_) return;
  if (w_->indicator) g_object_unref(w_->indicator);
  if (w_->tray) g_object_unref(w_->tray);
  if (w_->menu) {
    gtk_widget_destroy(w_->menu);
    g_object_unref(w_->menu);
  }
}

void StatusMenu::update(const UIState& state) {
  state_ = state;
  rebuild();
}

void StatusMenu::rebuild() {
  model_ = MenuModel::build(state_, actions_.ctrlAsCommand ? actions_.ctrlAsCommand() : std::nullopt);
  if (!w_) return;
  if (w_->indicator) {
    app_indicator_set_icon_full(w_->indicator, model_.icon.c_str(), std::string(MenuModel::accessibleName).c_str());
    app_indicator_set_label(w_->indicator, model_.title.c_str(), " 终端正在使用");
  } else if (w_->tray) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_from_icon_name(w_->tray, model_.icon.c_str());
    const std::string tip = std::string(MenuModel::accessibleName) + model_.title;
    gtk_status_icon_set_tooltip_text(w_->tray, tip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  GList* children = gtk_container_get_children(GTK_CONTAINER(w_->menu));
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  w_->hits.clear();
  for (const MenuItem& item : model_.items) {
    GtkWidget* mi = nullptr;
    if (item.separator) {
      mi = gtk_separator_menu_item_new();
    } else if (item.action == MenuAction::toggleScreen || item.action == MenuAction::toggleCtrl) {
      mi = gtk_check_menu_item_new_with_label(item.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mi), item.checked);
    } else {
      mi = gtk_menu_item_new_with_label(item.text.c_str());
    }
    gtk_widget_set_sensitive(mi, item.separator || item.enabled);
    if (item.action != MenuAction::none) {
      w_->hits.push_back(std::make_unique<Widgets::Hit>(Widgets::Hit{this, item.action}));
      // Connected after set_active, so only a click (not the state set above) arrives.
      auto on = +[](GtkMenuItem*, gpointer p) {
        // Runs once the signal has returned: the action may rebuild the menu, which
        // destroys this item and its hit.
        auto* hit = static_cast<Widgets::Hit*>(p);
        struct Deferred {
          std::shared_ptr<bool> alive;
          StatusMenu* menu;
          MenuAction action;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer q) -> gboolean {
              auto* d = static_cast<Deferred*>(q);
              if (*d->alive) d->menu->activate(d->action);
              return G_SOURCE_REMOVE;
            },
            new Deferred{hit->menu->alive_, hit->menu, hit->action},
            +[](gpointer q) { delete static_cast<Deferred*>(q); });
      };
      g_signal_connect(mi, "activate", G_CALLBACK(on), w_->hits.back().get());
    }
    gtk_widget_show(mi);
    gtk_menu_shell_append(GTK_MENU_SHELL(w_->menu), mi);
  }
}

void StatusMenu::activate(MenuAction action) {
  switch (action) {
    case MenuAction::none:
    case MenuAction::openScreenRecording:  // no settings panes on this system
    case MenuAction::openAccessibility:
    case MenuAction::requestTCC:
      return;
    case MenuAction::disconnect:
      if (actions_.disconnect) actions_.disconnect();
      return;
    case MenuAction::endTerminals:
      if (actions_.endTerminals) actions_.endTerminals();
      return;
    case MenuAction::resumeTerminals:
      if (actions_.resumeTerminals) actions_.resumeTerminals();
      return;
    case MenuAction::toggleScreen:
      if (state_.screenEnabled && actions_.setScreenSharing) actions_.setScreenSharing(!*state_.screenEnabled);
      return;
    case MenuAction::toggleCtrl: {
      const bool on = actions_.ctrlAsCommand ? actions_.ctrlAsCommand().value_or(false) : false;
      if (actions_.setCtrlAsCommand) actions_.setCtrlAsCommand(!on);
      rebuild();
      return;
    }
    case MenuAction::quit: {
      if (actions_.disconnect) actions_.disconnect();
      struct Later {
        std::shared_ptr<bool> alive;
        std::function<void()> terminate;
      };
      auto* later = new Later{alive_, actions_.terminate};
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, static_cast<guint>(quitDelay.count()),
          +[](gpointer p) -> gboolean {
            auto* l = static_cast<Later*>(p);
            if (*l->alive && l->terminate) l->terminate();
            return G_SOURCE_REMOVE;
          },
          later, +[](gpointer p) { delete static_cast<Later*>(p); });
      return;
    }
  }
}

}  // namespace mossgate::deskagent
