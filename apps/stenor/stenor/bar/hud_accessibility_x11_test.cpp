// The bar as a screen reader finds it on a private accessibility bus: the
// bar runs in a process of its own (accessibility_child), this test reads
// its objects and events through AT-SPI as a screen reader does.
#include <atspi/atspi.h>
#include <signal.h>

#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include "posix/child_process.h"
#include "support/private_session_bus.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

struct Unref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;

std::string nameOf(AtspiAccessible* object) {
  gchar* name = atspi_accessible_get_name(object, nullptr);
  std::string out = name != nullptr ? name : "";
  g_free(name);
  return out;
}
std::string descriptionOf(AtspiAccessible* object) {
  gchar* text = atspi_accessible_get_description(object, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}
std::vector<Accessible> childrenOf(AtspiAccessible* object) {
  std::vector<Accessible> out;
  const int count = atspi_accessible_get_child_count(object, nullptr);
  for (int i = 0; i < count; ++i) out.emplace_back(atspi_accessible_get_child_at_index(object, i, nullptr));
  return out;
}
std::string attribute(AtspiAccessible* object, const char* name) {
  GHashTable* attributes = atspi_accessible_get_attributes(object, nullptr);
  if (attributes == nullptr) return "";
  const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, name));
  std::string out = value != nullptr ? value : "";
  g_hash_table_unref(attributes);
  return out;
}

// What the test reads off the bus: names a live region took, for the bar's process.
struct Heard {
  pid_t pid = 0;
  std::vector<std::string> spoken;
};

void onEvent(AtspiEvent* event, void* data) {
  auto* heard = static_cast<Heard*>(data);
  if (atspi_accessible_get_process_id(event->source, nullptr) == static_cast<guint>(heard->pid) &&
      attribute(event->source, "live") == "assertive" && G_VALUE_HOLDS_STRING(&event->any_data)) {
    const char* text = g_value_get_string(&event->any_data);
    if (text != nullptr && *text != '\0') heard->spoken.push_back(text);
  }
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// The pointer stays where the test before left it; resting on the bar it
// would expand it and change its elements, so it waits in a corner.
void parkPointer() {
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return;
  XWarpPointer(x, 0, DefaultRootWindow(x), 0, 0, 0, 0, 0, DisplayHeight(x, DefaultScreen(x)) - 1);
  XSync(x, False);
  XCloseDisplay(x);
}

class HUDAccessibilityX11 : public support::TempHomeTest {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    if (bus.address().empty() || !std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
      GTEST_SKIP() << "no session bus or accessibility bus";
    parkPointer();
    tempHome.setEnv("DBUS_SESSION_BUS_ADDRESS", bus.address());
    tempHome.setEnv("AT_SPI_BUS_ADDRESS", std::nullopt);
    posix::SpawnOptions options;
    options.input = posix::Stdio::pipe();
    options.output = posix::Stdio::pipe();
    options.diesWithParent = true;
    child.emplace(posix::ChildProcess::spawn(support::binaryDirectory() / "hud_accessibility_child", {}, options));
    in = child->takeInputPipe();
    out = child->takeOutputPipe();
    ASSERT_EQ(line(), "ready");
    ASSERT_LE(atspi_init(), 1);
    heard.pid = child->pid();
    listener = atspi_event_listener_new(onEvent, &heard, nullptr);
    atspi_event_listener_register(listener, "object:property-change:accessible-name", nullptr);
  }
  void TearDown() override {
    if (listener != nullptr) {
      atspi_event_listener_deregister(listener, "object:property-change:accessible-name", nullptr);
      g_object_unref(listener);
    }
    if (child) {
      child->terminate();
      child->wait();
    }
  }
  // The child's next line of output.
  std::string line() {
    std::string text;
    char c = 0;
    pollfd fd{out.get(), POLLIN, 0};
    while (poll(&fd, 1, 20000) > 0 && read(out.get(), &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  }
  void command(const std::string& text) {
    const std::string written = text + "\n";
    ASSERT_EQ(write(in.get(), written.data(), written.size()), static_cast<ssize_t>(written.size()));
    ASSERT_EQ(line(), "ok");
  }
  void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // The bar's window in the child's application, once it is registered.
  Accessible barWindow() {
    Accessible window;
    support::waitUntil([&] {
      pump();
      Accessible desktop(atspi_get_desktop(0));
      for (Accessible& app : childrenOf(desktop.get())) {
        if (atspi_accessible_get_process_id(app.get(), nullptr) != static_cast<guint>(child->pid())) continue;
        for (Accessible& w : childrenOf(app.get()))
          if (nameOf(w.get()) == "Vantle dictation bar") window = std::move(w);
      }
      return window != nullptr;
    });
    return window;
  }
  struct Seen {
    AtspiRole role;
    std::string name, description;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  // The container's label and its elements, once the label is `expected`.
  std::vector<Seen> elements(AtspiAccessible* window, const std::string& expected) {
    std::vector<Seen> seen;
    support::waitUntil([&] {
      pump();
      const auto parts = childrenOf(window);
      if (parts.size() != 2 || nameOf(parts[0].get()) != expected) return false;
      seen.clear();
      for (Accessible& element : childrenOf(parts[0].get()))
        seen.push_back({atspi_accessible_get_role(element.get(), nullptr), nameOf(element.get()),
                        descriptionOf(element.get())});
      return !seen.empty();
    });
    return seen;
  }

  support::PrivateSessionBus bus;
  std::optional<posix::ChildProcess> child;
  foundation::UniqueFd in{-1}, out{-1};
  Heard heard;
  AtspiEventListener* listener = nullptr;
};

// One test: the bus library joins one accessibility bus per process.
TEST_F(HUDAccessibilityX11, AScreenReaderFindsTheElementsAndHearsTheAnnouncements) {
  Accessible window = barWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(elements(window.get(), "Vantle dictation"),
            (std::vector<Seen>{{ATSPI_ROLE_PUSH_BUTTON, "Vantle dictation", "Click to dictate"}}));
  const auto parts = childrenOf(window.get());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(atspi_accessible_get_role(parts[1].get(), nullptr), ATSPI_ROLE_NOTIFICATION);

  command("recording");
  EXPECT_EQ(elements(window.get(), "Listening."),
            (std::vector<Seen>{{ATSPI_ROLE_PUSH_BUTTON, "Cancel dictation (esc)", "Cancel dictation (esc)"},
                               {ATSPI_ROLE_PUSH_BUTTON, "Finish dictation", "Finish dictation"}}));
  // The length notice brings the timer, labelled and tipped with it.
  command("limit Recording stops in 30 seconds");
  std::vector<Seen> seen;
  support::waitUntil([&] {
    seen = elements(window.get(), "Listening.");
    return seen.size() == 3;
  });
  EXPECT_EQ(seen.front(), (Seen{ATSPI_ROLE_LABEL, "Elapsed time. Recording stops in 30 seconds",
                                "Recording stops in 30 seconds"}));

  // The announcements so far reached the live region, an assertive one.
  command("processing");
  support::waitUntil([&] {
    pump();
    return heard.spoken.size() >= 3;
  });
  EXPECT_EQ(heard.spoken, (std::vector<std::string>{"Listening.", "Recording stops in 30 seconds", "Transcribing."}));
  EXPECT_EQ(attribute(parts[1].get(), "live"), "assertive");
  EXPECT_EQ(nameOf(parts[1].get()), "Transcribing.");
  // The same words twice in a row are two announcements.
  command("limit");
  command("recording");
  command("idle");
  command("recording");
  support::waitUntil([&] {
    pump();
    return heard.spoken.size() >= 5;
  });
  EXPECT_EQ(std::vector<std::string>(heard.spoken.begin() + 3, heard.spoken.end()),
            (std::vector<std::string>{"Listening.", "Listening."}));

  // The elements stand where the bar draws them, and a screen reader's click
  // on the finish button finishes the dictation.
  support::waitUntil([&] { return elements(window.get(), "Listening.").size() == 2; });
  const auto controls = childrenOf(childrenOf(window.get())[0].get());
  ASSERT_EQ(controls.size(), 2u);
  AtspiComponent* windowBox = atspi_accessible_get_component_iface(window.get());
  AtspiComponent* stopBox = atspi_accessible_get_component_iface(controls[1].get());
  AtspiRect* outer = atspi_component_get_extents(windowBox, ATSPI_COORD_TYPE_SCREEN, nullptr);
  AtspiRect* stop = atspi_component_get_extents(stopBox, ATSPI_COORD_TYPE_SCREEN, nullptr);
  EXPECT_GE(stop->x, outer->x);
  EXPECT_LE(stop->x + stop->width, outer->x + outer->width);
  EXPECT_GT(stop->width, 10);
  g_boxed_free(ATSPI_TYPE_RECT, outer);
  g_boxed_free(ATSPI_TYPE_RECT, stop);
  g_object_unref(windowBox);
  g_object_unref(stopBox);
  AtspiAction* action = atspi_accessible_get_action_iface(controls[1].get());
  ASSERT_NE(action, nullptr);
  EXPECT_TRUE(atspi_action_do_action(action, 0, nullptr));
  g_object_unref(action);
  EXPECT_EQ(line(), "sent __stop");
}

}  // namespace
}  // namespace stenor
