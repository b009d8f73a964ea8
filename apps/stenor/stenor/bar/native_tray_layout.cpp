// The bar's window: where it goes on screen, how it is drawn, and how
// pointer input becomes commands and drags.
#include "stenor/bar/native_tray_controller.h"

#include <algorithm>
#include <cmath>

#include "stenor/bar/hud_accessibility.h"
#include "stenor/bar/hud_asset_library.h"
#include "stenor/bar/hud_bar_renderer.h"
#include "stenor/bar/hud_spring.h"

namespace stenor {

namespace {

CGRect unionRect(const CGRect& a, const CGRect& b) {
  const double minX = std::min(a.minX(), b.minX()), minY = std::min(a.minY(), b.minY());
  const double maxX = std::max(a.maxX(), b.maxX()), maxY = std::max(a.maxY(), b.maxY());
  return CGRect(minX, minY, maxX - minX, maxY - minY);
}

CGRect grow(const CGRect& r, double by) { return CGRect(r.minX() - by, r.minY() - by, r.width() + 2 * by, r.height() + 2 * by); }

bool isZero(const CGRect& r) { return r == CGRect(); }

// Within the rectangle, edges included: a click on a control's border is on it.
bool containsClosed(const CGRect& r, CGPoint p) {
  return p.x >= r.minX() && p.x <= r.maxX() && p.y >= r.minY() && p.y <= r.maxY();
}

constexpr double kDragThreshold = 3;
constexpr double kHoverSlack = 4;

}  // namespace

HUDBarLayout NativeTrayController::currentLayout() const {
  return HUDBarLayout::make(model_, scheme_, canvasPlacement(), scheduler_.now());
}

CGSize NativeTrayController::measuredSize(std::optional<bool> hovered) const {
  HUDModel copy = model_;
  if (hovered) copy.hovered = *hovered;
  const CGSize size = HUDBarLayout::make(copy, scheme_, canvasPlacement(), scheduler_.now()).size;
  return {std::min(std::ceil(size.width), style_.metrics.maxWidth), std::ceil(size.height)};
}

CGRect NativeTrayController::frameFor(CGSize size, const HUDScreen& screen, CGPoint center) const {
  if (canvasPlacement() != HUDPlacementMode::notch)
    return HUDGeometry::pillFrame(center, size, screen.visibleFrame);
  // The island is always centred on the screen's full frame, hanging from
  // the housing, or just under the top of the visible frame without one.
  const double top = screen.notchHeight > 0 ? screen.frame.maxY() : screen.visibleFrame.maxY() - 6;
  double x = std::max(screen.frame.minX(), screen.frame.midX() - size.width / 2);
  x = std::min(x, screen.frame.maxX() - size.width);
  return CGRect(x, top - size.height, size.width, size.height);
}

CGRect NativeTrayController::withShadowRoom(CGRect rect) const {
  const double margin = style_.metrics.shadowMargin;
  CGRect grown = grow(rect, margin);
  if (canvasPlacement() == HUDPlacementMode::notch) grown.size.height -= margin;  // flush with the island's top
  return grown;
}

// A window manager may move a window that reaches past the work area
// (openbox pushes one that grows by one edge back inside it), which would
// leave the bar away from where its layout put it: the shadow room stops
// at the edges of the screen's visible frame. The bars themselves are
// never cut.
CGRect NativeTrayController::windowFrame(const CGRect& bars) const {
  const CGRect room = withShadowRoom(bars);
  const double minX = std::max(room.minX(), screenArea_.minX()), maxX = std::min(room.maxX(), screenArea_.maxX());
  const double minY = std::max(room.minY(), screenArea_.minY()), maxY = std::min(room.maxY(), screenArea_.maxY());
  if (minX >= maxX || minY >= maxY) return bars;
  return unionRect(CGRect(minX, minY, maxX - minX, maxY - minY), bars);
}

void NativeTrayController::updateHoverRect(const CGRect& panelFrame) {
  const CGRect inView(hoverFrame_.minX() - panelFrame.minX(), panelFrame.maxY() - hoverFrame_.maxY(),
                      hoverFrame_.width(), hoverFrame_.height());
  hoverRect_ = grow(inView, kHoverSlack);
  // Only the bar takes clicks: its shadow room and the span of a morph
  // leave them to the windows below.
  window_->setInputArea(hoverRect_);
}

bool NativeTrayController::reconcileHover() {
  if (!window_) return pointerInside_;
  const auto pointer = window_->pointerLocation();
  if (!pointer) return pointerInside_;
  const bool inside = hoverRect_.contains(*pointer);
  if (inside != pointerInside_) {
    pointerInside_ = inside;
    hover(inside);
  }
  return pointerInside_;
}

void NativeTrayController::layout(bool force) {
  if (dragging_) return;
  const auto resolved = placement_.resolve(screens(), activeScreen());
  if (!resolved) return;
  const auto& [screen, center] = *resolved;
  screenArea_ = screen.visibleFrame;
  scheme_ = environment_.colorScheme();
  std::optional<CGSize> notch;
  if (canvasPlacement() == HUDPlacementMode::notch && screen.notchHeight > 0)
    notch = CGSize{screen.notchWidth, screen.notchHeight};
  if (model_.notch != notch) model_.notch = notch;
  const CGRect pill = frameFor(measuredSize(std::nullopt), screen, center);
  CGRect hoverArea = pill;
  if (model_.hovered) hoverArea = unionRect(pill, frameFor(measuredSize(false), screen, center));
  if (!force && pill == pillFrame_ && hoverArea == hoverFrame_) return;
  const CGRect previous = isZero(pillFrame_) ? pill : pillFrame_;
  const CGRect panelFrame = windowFrame(unionRect(previous, pill));
  // The window spans the old and the new bar until it settles; the bar
  // starts where it was and the spring carries it to its new place (at once
  // under reduced motion).
  springFrom_ = {previous.midX() - panelFrame.midX(), panelFrame.midY() - previous.midY()};
  springStart_ = environment_.reduceMotion() ? std::nullopt : std::optional(scheduler_.now());
  offset_ = {pill.midX() - panelFrame.midX(), panelFrame.midY() - pill.midY()};
  window_->setFrame(panelFrame);
  pillFrame_ = pill;
  hoverFrame_ = hoverArea;
  updateHoverRect(panelFrame);
  reconcileHover();
  redraw();
  std::weak_ptr<bool> alive = alive_;
  settleWork_ = scheduler_.after(std::chrono::duration<double>(style_.morphResponse + 0.2), [this, alive] {
    if (!alive.expired()) settle();
  });
}

CGSize NativeTrayController::drawnOffset() const {
  if (!springStart_) return offset_;
  const double t = std::chrono::duration<double>(scheduler_.now() - *springStart_).count();
  const double p = springProgress(t, style_.morphResponse, style_.morphDamping);
  return {springFrom_.width + (offset_.width - springFrom_.width) * p,
          springFrom_.height + (offset_.height - springFrom_.height) * p};
}

void NativeTrayController::settle() {
  if (dragging_) return;
  springStart_.reset();
  const CGRect target = windowFrame(pillFrame_);
  if (window_->frame() == target) return;
  offset_ = {pillFrame_.midX() - target.midX(), target.midY() - pillFrame_.midY()};
  window_->setFrame(target);
  updateHoverRect(target);
  reconcileHover();
  redraw();
}

CGRect NativeTrayController::barRectInView(CGSize barSize) const {
  const CGRect frame = window_->frame();
  const CGSize offset = drawnOffset();
  const double cx = frame.width() / 2 + offset.width, cy = frame.height() / 2 + offset.height;
  return CGRect(cx - barSize.width / 2, cy - barSize.height / 2, barSize.width, barSize.height);
}

void NativeTrayController::draw(cairo_t* cr, CGSize) {
  const HUDBarLayout layout = currentLayout();
  const foundation::SystemTime now = scheduler_.now();
  // A new layout key morphs from what was drawn last; the morph ends by itself.
  const HUDModel::LayoutKey key = model_.layoutKey();
  if (shownKey_ && *shownKey_ != key) morph_.emplace(shownLayout_, shownModel_, now, environment_.reduceMotion());
  shownKey_ = key;
  shownLayout_ = layout;
  shownModel_ = model_;
  if (morph_ && morph_->finished(now)) morph_.reset();
  const CGRect bar = barRectInView(morph_ ? morph_->size(layout, now) : layout.size);
  HUDDrawOptions options;
  options.reduceMotion = environment_.reduceMotion();
  options.shadows = window_->showsTranslucency();
  options.now = now;
  options.pressedItem = pressedItem_;
  // The waveform moves at up to 60 frames a second while it shows; under
  // reduced motion it is one settled still and needs no frames.
  waveTimeline_.show(layout.content.state, options.now);
  options.wave = waveTimeline_.clocks(options.now, options.reduceMotion);
  options.slotTime = options.reduceMotion ? 0 : options.wave.time;
  options.slotFrames = [](const fs::path& file, double time) -> HUDSlotFrame {
    const HUDAssetFrames* frames = HUDAssetFrames::load(file);
    if (frames == nullptr) return {};
    return {frames->frame(time), frames->count()};
  };
  std::optional<foundation::SystemTime> next;
  if (layout.content.showsWave || springStart_) next = waveTimeline_.nextFrame(now, options.reduceMotion);
  if (morph_) next = std::min(next.value_or(foundation::SystemTime::max()), now + HUDWaveformTimeline::kFrameInterval);
  if (next && !frameWork_) {
    std::weak_ptr<bool> alive = alive_;
    frameWork_ = scheduler_.after(std::chrono::duration<double>(*next - now), [this, alive] {
      if (alive.expired()) return;
      frameWork_.reset();
      redraw();
    });
  }
  // Screen readers find the controls where they stand once a morph is over.
  HUDAccessibility accessible = hudAccessibility(layout, model_, barRectInView(layout.size).origin);
  accessibleCommands_ = std::move(accessible.commands);
  window_->setAccessibility(accessible.name, accessible.elements);
  cairo_save(cr);
  cairo_translate(cr, bar.minX(), bar.minY());
  if (morph_) {
    morph_->draw(cr, layout, model_, options, now);
  } else {
    drawHUDBar(cr, layout, model_, options);
  }
  cairo_restore(cr);
}

bool NativeTrayController::morphing() const { return morph_ && !morph_->finished(scheduler_.now()); }

std::optional<std::size_t> NativeTrayController::itemAt(const HUDBarLayout& layout, CGPoint location) const {
  const CGRect bar = barRectInView(layout.size);
  const CGPoint p{location.x - bar.minX(), location.y - bar.minY()};
  for (std::size_t i = 0; i < layout.items.size(); ++i)
    if (containsClosed(layout.items[i].frame, p)) return i;
  return std::nullopt;
}

std::optional<HUDCommand> NativeTrayController::commandAt(CGPoint location) const {
  const HUDBarLayout layout = currentLayout();
  const CGRect bar = barRectInView(layout.size);
  const CGPoint p{location.x - bar.minX(), location.y - bar.minY()};
  const CGRect hitArea = layout.form == HUDBarLayout::Form::sliver ? CGRect(0, 0, layout.size.width, layout.size.height)
                                                                   : layout.outline;
  if (!containsClosed(hitArea, p)) return std::nullopt;
  if (const auto index = itemAt(layout, location)) {
    const HUDPlacedItem& placed = layout.items[*index];
    switch (placed.item.kind()) {
      case HUDItem::Kind::start: return HUDCommand::start();
      case HUDItem::Kind::stop: return HUDCommand::stop();
      case HUDItem::Kind::cancel: return HUDCommand::cancel();
      case HUDItem::Kind::modelChip: return HUDCommand::showCleanupMenu();
      case HUDItem::Kind::action: return HUDCommand::perform(*placed.item.outcomeAction());
      default: break;
    }
  }
  return HUDCommand::primary();
}

void NativeTrayController::mouseDown(CGPoint location, CGPoint screen, bool control) {
  if (control) {
    rightMouseDown(location);
    return;
  }
  pressLocation_ = location;
  pressMouse_ = screen;
  pressOrigin_ = window_->frame().origin;
  moved_ = false;
  // The control under the pointer shows that it is held (drawHUDBar knows
  // which controls have a pressed look).
  if (commandAt(location)) pressedItem_ = itemAt(currentLayout(), location);
  redraw();
}

void NativeTrayController::rightMouseDown(CGPoint) { environment_.showMenu(); }

void NativeTrayController::activate(std::size_t element) {
  if (element < accessibleCommands_.size() && accessibleCommands_[element]) handle(*accessibleCommands_[element]);
}

void NativeTrayController::pointerMoved(CGPoint location, CGPoint screen) {
  if (!pressLocation_) {
    pointerCrossed(hoverRect_.contains(location));
    return;
  }
  if (!moved_) {
    if (std::hypot(screen.x - pressMouse_.x, screen.y - pressMouse_.y) < kDragThreshold) return;
    moved_ = true;
    dragging_ = true;
    pressedItem_.reset();  // a drag presses nothing
    redraw();
  }
  const CGRect frame = window_->frame();
  window_->setFrame(CGRect(pressOrigin_.x + screen.x - pressMouse_.x, pressOrigin_.y + screen.y - pressMouse_.y,
                           frame.width(), frame.height()));
}

void NativeTrayController::mouseUp(CGPoint) {
  if (!pressLocation_) return;
  const CGPoint pressed = *pressLocation_;
  pressLocation_.reset();
  if (pressedItem_) {
    pressedItem_.reset();
    redraw();
  }
  if (moved_) {
    finishDrag();
    return;
  }
  if (const auto command = commandAt(pressed)) handle(*command);
}

void NativeTrayController::pointerCrossed(bool inside) {
  // Entering the window is not entering the bar: the hover area is the bar
  // itself, which motion events check.
  if (inside && window_ && window_->pointerLocation()) inside = hoverRect_.contains(*window_->pointerLocation());
  if (inside == pointerInside_) return;
  pointerInside_ = inside;
  hover(inside);
}

void NativeTrayController::finishDrag() {
  dragging_ = false;
  hover(reconcileHover());
  const CGRect frame = window_->frame();
  const CGPoint center{frame.midX() + offset_.width, frame.midY() - offset_.height};
  std::optional<HUDScreen> target;
  for (const HUDScreen& screen : screens())
    if (screen.frame.contains(center)) {
      target = screen;
      break;
    }
  if (!target) target = activeScreen();
  if (!target) return;
  placement_.drop(center, *target);
  placement_.persist(runtime_.statusDirectory());
  applyPlacementMode();
  sync();
  layout(true);
}

}  // namespace stenor
