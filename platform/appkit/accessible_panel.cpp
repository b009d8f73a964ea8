/*
 * Builds the tree of ATK objects that a screen reader sees for a panel window. The window class
 * names its own accessible type, whose two fixed children are a container and a live region.
 * Setting the elements fills the container, reusing its child objects while their roles stay the
 * same, and an announcement renames the live region and shows it anew. ATK reads all of this back
 * through the class and interface callbacks, which find their data in the ElementData behind each
 * element.
 */
#include "appkit/accessible_panel.h"

#include <gtk/gtk-a11y.h>

#include <utility>

namespace appkit {
namespace {

// What one of our accessible objects holds beside ATK's own name, role and
// description.
struct ElementData {
  foundation::CGRect frame;
  std::vector<AtkObject*> children;  // each holds one reference, released at finalize
  // Name and value pairs, handed out as ATK object attributes in this order.
  std::vector<std::pair<std::string, std::string>> attributes;
  // Decides whether elementStates reports the SHOWING state. Changing it tells no one, so a change
  // needs its own notification.
  bool showing = true;
  GtkWidget* window = nullptr;      // the panel's, for screen coordinates; not owned
  // Empty for other roles, which then offer no action.
  std::function<void()> activate;   // buttons only
};

}  // namespace
}  // namespace appkit

// GObject types: an element (also the container and the live region), the
// window's accessible object, and the window that uses it.
struct VantleElement {
  AtkObject parent;
  // Held by pointer because GObject allocates the instance as zeroed memory and runs no C++
  // constructors. The init function creates it and finalize deletes it.
  appkit::ElementData* data;
};
struct VantleElementClass {
  AtkObjectClass parent_class;
};
struct VantlePanelAccessible {
  GtkWindowAccessible parent;
  // This object keeps one reference to each of the two children, from its init until
  // panelFinalize.
  AtkObject* container;
  AtkObject* live;
};
struct VantlePanelAccessibleClass {
  GtkWindowAccessibleClass parent_class;
};
struct VantlePanelWindow {
  GtkWindow parent;
};
struct VantlePanelWindowClass {
  GtkWindowClass parent_class;
};

static void vantle_element_component_init(AtkComponentIface* iface);
static void vantle_element_action_init(AtkActionIface* iface);

G_DEFINE_TYPE_WITH_CODE(VantleElement, vantle_element, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, vantle_element_component_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, vantle_element_action_init))
G_DEFINE_TYPE(VantlePanelAccessible, vantle_panel_accessible, GTK_TYPE_WINDOW_ACCESSIBLE)
G_DEFINE_TYPE(VantlePanelWindow, vantle_panel_window, GTK_TYPE_WINDOW)


static appkit::ElementData& dataOf(gpointer object) { return *reinterpret_cast<VantleElement*>(object)->data; }

static void vantle_element_init(VantleElement* self) { self->data = new appkit::ElementData(); }

static void elementFinalize(GObject* object) {
  appkit::ElementData* data = reinterpret_cast<VantleElement*>(object)->data;
  // Only this element's reference is dropped, so a child that someone else still holds outlives
  // its parent.
  for (AtkObject* child : data->children) g_object_unref(child);
  delete data;
  // Chained last, after this type's own data is gone, so that the parent class can release what it
  // keeps, such as the name and description.
  G_OBJECT_CLASS(vantle_element_parent_class)->finalize(object);
}

static gint elementChildCount(AtkObject* object) { return static_cast<gint>(dataOf(object).children.size()); }

static AtkObject* elementChild(AtkObject* object, gint index) {
  const auto& children = dataOf(object).children;
  if (index < 0 || static_cast<std::size_t>(index) >= children.size()) return nullptr;
  // The caller receives a reference of its own and must release it, hence the extra ref on top of
  // the one held in the list.
  return ATK_OBJECT(g_object_ref(children[static_cast<std::size_t>(index)]));
}

// Finds the position by asking the parent for each child in turn, so it works for the container
// and the live region under the window as well as for elements under the container. Returns -1
// without a parent or when the parent does not list the object.
static gint elementIndex(AtkObject* object) {
  AtkObject* parent = atk_object_get_parent(object);
  if (parent == nullptr) return -1;
  const gint count = atk_object_get_n_accessible_children(parent);
  for (gint i = 0; i < count; ++i) {
    AtkObject* child = atk_object_ref_accessible_child(parent, i);
    // The parent keeps its own reference, and the comparison below needs only the address.
    if (child != nullptr) g_object_unref(child);
    if (child == object) return i;
  }
  return -1;
}

static AtkStateSet* elementStates(AtkObject* object) {
  // The parent class returns a new set that belongs to the caller, so states can be added to it
  // directly.
  AtkStateSet* states = ATK_OBJECT_CLASS(vantle_element_parent_class)->ref_state_set(object);
  atk_state_set_add_state(states, ATK_STATE_VISIBLE);
  atk_state_set_add_state(states, ATK_STATE_ENABLED);
  atk_state_set_add_state(states, ATK_STATE_SENSITIVE);
  if (dataOf(object).showing) atk_state_set_add_state(states, ATK_STATE_SHOWING);
  return states;
}

static AtkAttributeSet* elementAttributes(AtkObject* object) {
  AtkAttributeSet* set = nullptr;
  for (const auto& [name, value] : dataOf(object).attributes) {
    // The caller frees the set, entries and strings included, with GLib's allocator. That is why
    // these are GLib copies and not pointers into the std::string values. An element without
    // attributes returns null, which is GLib's empty list.
    auto* attribute = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
    attribute->name = g_strdup(name.c_str());
    attribute->value = g_strdup(value.c_str());
    set = g_slist_append(set, attribute);
  }
  return set;
}

static void vantle_element_class_init(VantleElementClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = elementFinalize;
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_n_children = elementChildCount;
  atk->ref_child = elementChild;
  atk->get_index_in_parent = elementIndex;
  atk->ref_state_set = elementStates;
  atk->get_attributes = elementAttributes;
}

static void elementExtents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType coordinates) {
  const appkit::ElementData& data = dataOf(component);
  gint originX = 0, originY = 0;
  // A widget has no GdkWindow until it is realized; the origin then stays at 0, 0.
  GdkWindow* window = data.window != nullptr ? gtk_widget_get_window(data.window) : nullptr;
  // Frames are stored relative to the window, so screen coordinates add the window's origin: a
  // frame at 10, 20 in a window at 300, 100 is reported at 310, 120.
  if (coordinates == ATK_XY_SCREEN && window != nullptr) gdk_window_get_origin(window, &originX, &originY);
  *x = originX + static_cast<gint>(data.frame.minX());
  *y = originY + static_cast<gint>(data.frame.minY());
  *width = static_cast<gint>(data.frame.width());
  *height = static_cast<gint>(data.frame.height());
}

static void vantle_element_component_init(AtkComponentIface* iface) { iface->get_extents = elementExtents; }

static gint actionCount(AtkAction* action) { return dataOf(action).activate ? 1 : 0; }

static gboolean actionDo(AtkAction* action, gint index) {
  const auto& activate = dataOf(action).activate;
  // The interface belongs to the type, so labels and images have it too; they are turned away here
  // by their empty handler.
  if (index != 0 || !activate) return FALSE;
  activate();
  return TRUE;
}

static const gchar* actionName(AtkAction* action, gint index) {
  return index == 0 && dataOf(action).activate ? "click" : nullptr;
}

static void vantle_element_action_init(AtkActionIface* iface) {
  iface->get_n_actions = actionCount;
  iface->do_action = actionDo;
  iface->get_name = actionName;
}

// The caller owns the one reference that comes back and must store or release it.
static AtkObject* newElement(AtkRole role, AtkObject* parent) {
  AtkObject* element = ATK_OBJECT(g_object_new(vantle_element_get_type(), nullptr));
  atk_object_set_role(element, role);
  atk_object_set_parent(element, parent);
  return element;
}

static void vantle_panel_accessible_init(VantlePanelAccessible* self) {
  self->container = newElement(ATK_ROLE_PANEL, ATK_OBJECT(self));
  self->live = newElement(ATK_ROLE_NOTIFICATION, ATK_OBJECT(self));
  // Nothing to say yet: shown only while it holds an announcement. ATK
  // tells no one of an object's first name, so it starts with an empty one.
  dataOf(self->live).showing = false;
  atk_object_set_name(self->live, "");
}

static void panelFinalize(GObject* object) {
  auto* self = reinterpret_cast<VantlePanelAccessible*>(object);
  g_object_unref(self->container);
  g_object_unref(self->live);
  G_OBJECT_CLASS(vantle_panel_accessible_parent_class)->finalize(object);
}

// Must agree with panelChild, which answers indexes 0 and 1. Together they replace the child list
// GTK would give for the window.
static gint panelChildCount(AtkObject*) { return 2; }

static AtkObject* panelChild(AtkObject* object, gint index) {
  auto* self = reinterpret_cast<VantlePanelAccessible*>(object);
  if (index == 0) return ATK_OBJECT(g_object_ref(self->container));
  if (index == 1) return ATK_OBJECT(g_object_ref(self->live));
  return nullptr;
}

static void vantle_panel_accessible_class_init(VantlePanelAccessibleClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = panelFinalize;
  ATK_OBJECT_CLASS(klass)->get_n_children = panelChildCount;
  ATK_OBJECT_CLASS(klass)->ref_child = panelChild;
}

static void vantle_panel_window_init(VantlePanelWindow*) {}

static void vantle_panel_window_class_init(VantlePanelWindowClass* klass) {
  // Makes GTK create the panel's accessible object for windows of this class, which the cast in
  // panelAccessible relies on.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), vantle_panel_accessible_get_type());
}

// The window must come from makeAccessibleWindow, since the cast is unchecked. The result belongs
// to the widget and must not be released by the caller.
static VantlePanelAccessible* panelAccessible(GtkWidget* window) {
  return reinterpret_cast<VantlePanelAccessible*>(gtk_widget_get_accessible(window));
}

static AtkRole roleOf(appkit::AccessibleElement::Role role) {
  switch (role) {
    case appkit::AccessibleElement::Role::button: return ATK_ROLE_PUSH_BUTTON;
    case appkit::AccessibleElement::Role::image: return ATK_ROLE_IMAGE;
    case appkit::AccessibleElement::Role::label: break;
  }
  return ATK_ROLE_LABEL;
}

// Sets only what differs, so refreshing a panel with the same words causes no change
// notifications. A null name or description counts as different, even from an empty string.
static void setText(AtkObject* object, const std::string& name, const std::string& description) {
  const char* shownName = atk_object_get_name(object);
  if (shownName == nullptr || name != shownName) atk_object_set_name(object, name.c_str());
  const char* shownDescription = atk_object_get_description(object);
  if (shownDescription == nullptr || description != shownDescription)
    atk_object_set_description(object, description.c_str());
}

// True when the existing objects can be reused: the same count and the same role at each position.
// A new name keeps the objects, while button, label becoming label, button replaces both.
static bool sameRoles(const std::vector<AtkObject*>& children, const std::vector<appkit::AccessibleElement>& elements) {
  if (children.size() != elements.size()) return false;
  for (std::size_t i = 0; i < children.size(); ++i)
    if (atk_object_get_role(children[i]) != roleOf(elements[i].role)) return false;
  return true;
}


namespace appkit {

GtkWidget* makeAccessibleWindow() {
  return GTK_WIDGET(g_object_new(vantle_panel_window_get_type(), "type", GTK_WINDOW_TOPLEVEL, nullptr));
}

void setAccessibleElements(GtkWidget* window, const std::string& containerName,
                           const std::vector<AccessibleElement>& elements, std::function<void(std::size_t)> activate) {
  AtkObject* container = panelAccessible(window)->container;
  ElementData& data = dataOf(container);
  data.window = window;
  // The size is the one at this call; after a resize the container keeps the old one until the
  // elements are set again.
  data.frame = foundation::CGRect(0, 0, gtk_widget_get_allocated_width(window), gtk_widget_get_allocated_height(window));
  if (atk_object_get_name(container) == nullptr) atk_object_set_name(container, "");  // see the live region's
  setText(container, containerName, "");
  if (!sameRoles(data.children, elements)) {
    // Another set of elements: the old ones go, the new ones come, each told.
    for (std::size_t i = data.children.size(); i-- > 0;) {
      // Emitted before the reference is dropped, so listeners receive a live object. Going from
      // the back, three children are reported as 2, 1, 0, and the indexes of those still to go
      // stay valid.
      g_signal_emit_by_name(container, "children-changed::remove", static_cast<guint>(i), data.children[i]);
      g_object_unref(data.children[i]);
    }
    data.children.clear();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      data.children.push_back(newElement(roleOf(elements[i].role), container));
      // The child is in the list before the signal, so a listener that asks for index i finds it.
      g_signal_emit_by_name(container, "children-changed::add", static_cast<guint>(i), data.children.back());
    }
  }
  // By now the children match the elements index by index, whether they were reused or rebuilt.
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const AccessibleElement& element = elements[i];
    ElementData& child = dataOf(data.children[i]);
    child.window = window;
    child.frame = element.frame;
    // Each button holds its own copy of the callback and its index, so the button at index 2 calls
    // activate(2). Other roles have the handler cleared.
    child.activate = element.role == AccessibleElement::Role::button ? std::function<void()>([activate, i] { activate(i); })
                                                                     : std::function<void()>();
    setText(data.children[i], element.name, element.hint.empty() ? element.toolTip : element.hint);
  }
}

void announceAccessibly(GtkWidget* window, const std::string& text, Politeness politeness) {
  AtkObject* live = panelAccessible(window)->live;
  ElementData& data = dataOf(live);
  data.window = window;
  // Replaced as a whole and before the name changes, so a reader that reacts to the new words
  // finds the politeness that goes with them.
  data.attributes = {{"live", politeness == Politeness::assertive ? "assertive" : "polite"},
                     {"container-live", politeness == Politeness::assertive ? "assertive" : "polite"},
                     {"atomic", "true"}};
  // The same words again must still reach the reader as a change.
  const char* shown = atk_object_get_name(live);
  // Announcing "Saved" twice takes the name from "Saved" to empty and back, which makes two real
  // changes.
  if (shown != nullptr && text == shown) atk_object_set_name(live, "");
  atk_object_set_name(live, text.c_str());
  // Shown anew, as a notification that appears with its words.
  data.showing = false;
  // The field is set before each notification so that a listener asking for the states gets the
  // same answer. Going through false gives a transition even if the region was already showing.
  atk_object_notify_state_change(live, ATK_STATE_SHOWING, FALSE);
  data.showing = true;
  atk_object_notify_state_change(live, ATK_STATE_SHOWING, TRUE);
}

}  // namespace appkit
