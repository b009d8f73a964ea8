// status-notifier-watcher: owns org.kde.StatusNotifierWatcher on the
// session bus (DBUS_SESSION_BUS_ADDRESS), says that a host is registered,
// and prints one line per registered item: "registered <sender> <item>".
// Prints "ready" once it owns the name. Runs until killed.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// GDBus checks incoming calls against this description, so onMethod sees only the two methods
// declared here, each with a single string argument.
const char kIntrospection[] = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Registered items in order of arrival, written by onMethod and read by onProperty. Nothing
// removes or merges entries, so an item that registers twice is listed twice.
std::vector<std::string> items;

void onMethod(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    // The & borrows the string from parameters, so it must not be freed; item below holds its own
    // copy.
    g_variant_get(parameters, "(&s)", &service);
    // An item may give its object path only; it is then at its sender.
    const std::string item = service[0] == '/' ? std::string(sender) + service : service;
    // Sender ":1.5" with "/Item" is stored and signalled as ":1.5/Item", while the printed line
    // keeps the two apart, as they were sent.
    items.push_back(item);
    std::printf("registered %s %s\n", sender, service);
    // Output to a pipe is held back until the buffer fills, so a waiting reader needs this flush.
    std::fflush(stdout);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
  }
  // Both methods get this empty reply; for RegisterStatusNotifierHost it is all that happens.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                     gpointer) {
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  // What remains is RegisteredStatusNotifierItems. The explicit type lets an empty list still be a
  // valid array of strings.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const std::string& item : items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

const GDBusInterfaceVTable kVTable = {onMethod, onProperty, nullptr, {}};

// Runs once the bus is connected but before the name is requested, so the object already answers
// when "ready" is printed.
void onBus(GDBusConnection* connection, const gchar*, gpointer) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &kVTable, nullptr,
                                    nullptr, nullptr);
  g_dbus_node_info_unref(info);
}

void onName(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Also called when the bus cannot be reached at all.
void onLost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "status-notifier-watcher: could not own the name\n");
  std::exit(1);
}

}  // namespace

int main() {
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, onBus, onName,
                 onLost, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
