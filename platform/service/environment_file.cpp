/*
 * Turns the text into assignments with a state machine driven by single characters. Each character
 * goes through step, which moves between states and builds up a key and a value; push then closes
 * the assignment, checks its name and records it with its lines. The end of the text closes a
 * pending assignment too, after noting whether a quote or a continuation was left open. State
 * carries over from character to character, so a Reader serves a single text.
 */
#include "service/environment_file.h"

#include <cctype>
#include <optional>
#include <utility>

namespace service {

namespace {

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || isLineEnd(c); }

bool isVariableName(std::string_view name) {
  // The cast is needed because the character tests are undefined for negative values, which bytes
  // above 127 give where char is signed.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// The name and whether it is exported, for a key ("NAME" or "export NAME");
// none for anything else, which systemd skips.
std::optional<std::pair<std::string, bool>> assignedName(std::string_view key) {
  // Tried first, so "export=1" assigns a variable named export, while "export A" has a blank in it
  // and falls through.
  if (isVariableName(key)) return std::pair(std::string(key), false);
  constexpr std::string_view kExport = "export";
  if (!key.starts_with(kExport) || key.size() == kExport.size() || !isBlank(key[kExport.size()]))
    return std::nullopt;
  std::string_view name = key.substr(kExport.size());
  while (!name.empty() && isBlank(name.front())) name.remove_prefix(1);
  if (!isVariableName(name)) return std::nullopt;
  return std::pair(std::string(name), true);
}

// The characters a backslash escapes inside double quotes.
bool isQuotedEscape(char c) { return c == '"' || c == '\\' || c == '`' || c == '$'; }

// One pass over the text, as systemd's own reader makes it.
class Reader {
 public:
  EnvironmentFileReading read(std::string_view text) {
    for (char c : text) {
      // The line count goes up after step, so an assignment closed by this line feed ends on the
      // line it stands on. For "\r\n" the carriage return closes the assignment and the line feed
      // only counts.
      step(c);
      if (c == '\n') ++line_;
    }
    // Has to come before push, which resets the state.
    if (state_ == State::singleQuote || state_ == State::doubleQuote || state_ == State::doubleQuoteEscape)
      reading_.unfinished = EnvironmentFileReading::Unfinished::openQuote;
    else if (state_ == State::valueEscape || (state_ == State::value && continued_))
      reading_.unfinished = EnvironmentFileReading::Unfinished::continuesPastEnd;
    if (state_ != State::preKey && state_ != State::key && state_ != State::comment) push();
    return std::move(reading_);
  }

 private:
  // preValue covers both the blanks after "=" and what follows a closing quote, which is how
  // 'a'"b"c joins into one value.
  enum class State { preKey, key, preValue, value, valueEscape, singleQuote, doubleQuote, doubleQuoteEscape, comment };

  void step(char c) {
    continued_ = false;
    switch (state_) {
      case State::preKey:
        if (c == '#' || c == ';') {
          state_ = State::comment;
        } else if (!isBlank(c)) {
          state_ = State::key;
          key_.assign(1, c);
          keyEnd_ = 1;
          firstLine_ = line_;
        }
        break;
      case State::key:
        if (isLineEnd(c)) {
          state_ = State::preKey;  // no "=": not an assignment
        } else if (c == '=') {
          state_ = State::preValue;
          // For "VANTLE_A =" the key holds nine characters and keyEnd_ is 8, so the blank goes.
          key_.resize(keyEnd_);
          value_.clear();
          valueEnd_ = std::string::npos;
        } else {
          key_.push_back(c);
          if (!isBlank(c)) keyEnd_ = key_.size();
        }
        break;
      case State::preValue:
        if (isLineEnd(c)) {
          push();
        } else if (c == '\'') {
          state_ = State::singleQuote;
        } else if (c == '"') {
          state_ = State::doubleQuote;
        } else if (c == '\\') {
          state_ = State::valueEscape;
        } else if (!isBlank(c)) {
          state_ = State::value;
          value_.push_back(c);
        }
        break;
      case State::value:
        if (isLineEnd(c)) {
          push();
        } else if (c == '\\') {
          state_ = State::valueEscape;
          // Blanks before the backslash are no longer trailing, and an escaped blank is not marked
          // for dropping either.
          valueEnd_ = std::string::npos;
        } else {
          // Where a run of trailing blanks starts, to drop it at the line's end.
          if (!isBlank(c))
            valueEnd_ = std::string::npos;
          else if (valueEnd_ == std::string::npos)
            valueEnd_ = value_.size();
          // valueEnd_ was taken before this append: for "spaced  " the first blank sets it to 6,
          // the second leaves it, and push cuts there.
          value_.push_back(c);
        }
        break;
      case State::valueEscape:
        state_ = State::value;
        // The joined line goes on in the value state, so its leading blanks are kept: "bare\" and
        // then "  more" give "bare  more".
        if (isLineEnd(c))
          continued_ = true;
        else
          value_.push_back(c);
        break;
      case State::singleQuote:
        if (c == '\'')
          state_ = State::preValue;
        else
          value_.push_back(c);
        break;
      case State::doubleQuote:
        if (c == '"')
          state_ = State::preValue;
        else if (c == '\\')
          state_ = State::doubleQuoteEscape;
        else
          value_.push_back(c);
        break;
      case State::doubleQuoteEscape:
        // A backslash before a line feed vanishes with it; before a character that needs no escape
        // it stays, so "\x" remains two characters.
        state_ = State::doubleQuote;
        if (isQuotedEscape(c)) {
          value_.push_back(c);
        } else if (c != '\n') {
          value_.push_back('\\');
          value_.push_back(c);
        }
        break;
      case State::comment:
        if (isLineEnd(c)) state_ = State::preKey;
        break;
    }
  }

  // Ends the assignment under way on the current line.
  void push() {
    // Applies to a value that ends bare; one that ends with a closing quote is in preValue here
    // and keeps its blanks.
    if (state_ == State::value && valueEnd_ != std::string::npos) value_.resize(valueEnd_);
    state_ = State::preKey;
    // A key that is no name, such as VANTLE-B, is dropped only here, once its whole value has been
    // consumed.
    if (const auto name = assignedName(key_))
      reading_.assignments.push_back(
          {.name = name->first, .value = value_, .firstLine = firstLine_, .lastLine = line_, .exported = name->second});
  }

  EnvironmentFileReading reading_;
  State state_ = State::preKey;
  std::size_t line_ = 1;
  std::size_t firstLine_ = 1;
  std::string key_, value_;
  std::size_t keyEnd_ = 0;                     // the key without its trailing blanks
  std::size_t valueEnd_ = std::string::npos;  // a bare value without its trailing blanks
  bool continued_ = false;                     // the last character was a line end a backslash joined
};

}  // namespace

std::map<std::string, std::string> EnvironmentFileReading::variables() const {
  std::map<std::string, std::string> out;
  for (const auto& assignment : assignments)
    if (!assignment.exported) out[assignment.name] = assignment.value;
  return out;
}

EnvironmentFileReading readEnvironmentFile(std::string_view text) { return Reader().read(text); }

}  // namespace service
