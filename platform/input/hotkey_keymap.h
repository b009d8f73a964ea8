#pragma once
// The key vocabulary of the hot keys, mapped onto X11. Shortcuts name their
// key by its virtual key code (the codes of a US keyboard that the desktop
// application stores: 0 is A, 44 is "/", 53 is Escape) and their modifiers
// by a registration mask (command 0x100, shift 0x200, option 0x800, control
// 0x1000); observed keys report event flags (command 0x100000, alternate
// 0x80000, control 0x40000, shift 0x20000). On X11 command is the Super key
// (Mod4), option is Alt (Mod1).
//
// Pure tables; safe from any thread.

#include <cstdint>
#include <optional>

namespace input {

inline constexpr std::uint32_t kRegisterCommand = 0x100;
inline constexpr std::uint32_t kRegisterShift = 0x200;
inline constexpr std::uint32_t kRegisterOption = 0x800;
inline constexpr std::uint32_t kRegisterControl = 0x1000;

inline constexpr std::uint64_t kFlagCommand = 0x100000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagShift = 0x20000;

// The X keysym of a virtual key code, or none for codes without one.
std::optional<unsigned long> keysymForVirtualKey(std::uint32_t virtualKey);
// The virtual key code of an X keysym (letters in either case), or none.
std::optional<std::uint32_t> virtualKeyForKeysym(unsigned long keysym);

// X modifier masks (ShiftMask, ControlMask, Mod1Mask, Mod4Mask) of a
// registration mask, and the event flags of an X modifier state.
unsigned int xModifiersForRegistration(std::uint32_t registrationMask);
std::uint64_t eventFlagsForXModifiers(unsigned int xModifiers);

}  // namespace input
