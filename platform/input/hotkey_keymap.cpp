#include "input/hotkey_keymap.h"

#include <X11/X.h>
#include <X11/keysym.h>

#include <iterator>

namespace input {
namespace {

struct KeyEntry {
  std::uint32_t virtualKey;
  unsigned long keysym;
};

// Virtual key codes of the US layout and their keysyms.
constexpr KeyEntry kKeys[] = {
    {0, XK_a},          {1, XK_s},           {2, XK_d},          {3, XK_f},          {4, XK_h},
    {5, XK_g},          {6, XK_z},           {7, XK_x},          {8, XK_c},          {9, XK_v},
    {11, XK_b},         {12, XK_q},          {13, XK_w},         {14, XK_e},         {15, XK_r},
    {16, XK_y},         {17, XK_t},          {18, XK_1},         {19, XK_2},         {20, XK_3},
    {21, XK_4},         {22, XK_6},          {23, XK_5},         {24, XK_equal},     {25, XK_9},
    {26, XK_7},         {27, XK_minus},      {28, XK_8},         {29, XK_0},         {30, XK_bracketright},
    {31, XK_o},         {32, XK_u},          {33, XK_bracketleft}, {34, XK_i},       {35, XK_p},
    {36, XK_Return},    {37, XK_l},          {38, XK_j},         {39, XK_apostrophe}, {40, XK_k},
    {41, XK_semicolon}, {42, XK_backslash},  {43, XK_comma},     {44, XK_slash},     {45, XK_n},
    {46, XK_m},         {47, XK_period},     {48, XK_Tab},       {49, XK_space},     {50, XK_grave},
    {51, XK_BackSpace}, {53, XK_Escape},     {64, XK_F17},       {65, XK_KP_Decimal}, {67, XK_KP_Multiply},
    {69, XK_KP_Add},    {71, XK_Clear},      {75, XK_KP_Divide}, {76, XK_KP_Enter},  {78, XK_KP_Subtract},
    {79, XK_F18},       {80, XK_F19},        {81, XK_KP_Equal},  {82, XK_KP_0},      {83, XK_KP_1},
    {84, XK_KP_2},      {85, XK_KP_3},       {86, XK_KP_4},      {87, XK_KP_5},      {88, XK_KP_6},
    {89, XK_KP_7},      {90, XK_F20},        {91, XK_KP_8},      {92, XK_KP_9},      {96, XK_F5},
    {97, XK_F6},        {98, XK_F7},         {99, XK_F3},        {100, XK_F8},       {101, XK_F9},
    {103, XK_F11},      {105, XK_F13},       {106, XK_F16},      {107, XK_F14},      {109, XK_F10},
    {111, XK_F12},      {113, XK_F15},       {114, XK_Help},     {115, XK_Home},     {116, XK_Page_Up},
    {117, XK_Delete},   {118, XK_F4},        {119, XK_End},      {120, XK_F2},       {121, XK_Page_Down},
    {122, XK_F1},       {123, XK_Left},      {124, XK_Right},    {125, XK_Down},     {126, XK_Up},
};

struct ModifierEntry {
  std::uint32_t registration;
  std::uint64_t flag;
  unsigned int xMask;
};

constexpr ModifierEntry kModifiers[] = {
    {kRegisterCommand, kFlagCommand, Mod4Mask},
    {kRegisterShift, kFlagShift, ShiftMask},
    {kRegisterOption, kFlagAlternate, Mod1Mask},
    {kRegisterControl, kFlagControl, ControlMask},
};

}  // namespace

std::optional<unsigned long> keysymForVirtualKey(std::uint32_t virtualKey) {
  for (const auto& entry : kKeys)
    if (entry.virtualKey == virtualKey) return entry.keysym;
  return std::nullopt;
}

std::optional<std::uint32_t> virtualKeyForKeysym(unsigned long keysym) {
  if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
  for (const auto& entry : kKeys)
    if (entry.keysym == keysym) return entry.virtualKey;
  return std::nullopt;
}

unsigned int xModifiersForRegistration(std::uint32_t registrationMask) {
  unsigned int mask = 0;
  for (const auto& entry : kModifiers)
    if (registrationMask & entry.registration) mask |= entry.xMask;
  return mask;
}

std::uint64_t eventFlagsForXModifiers(unsigned int xModifiers) {
  std::uint64_t flags = 0;
  for (const auto& entry : kModifiers)
    if (xModifiers & entry.xMask) flags |= entry.flag;
  return flags;
}

}  // namespace input
