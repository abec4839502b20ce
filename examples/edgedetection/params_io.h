// CParamsIO: the parameter registry of the orlix program.
//
// The program binds each parameter name to one of its variables (RegisterInt, RegisterFloat,
// RegisterString) and then hands the command-line words to ParseArgs, which walks them twice:
//   pass 0 reads only the parameter files named by "-params <file> ...";
//   pass 1 assigns every other "-name value ..." group.
// Files are read first so that the command line wins over them, whatever the order of the
// words. A name may take several values (the last one wins for int, float and string
// parameters). A word "-<digit>..." that names no parameter is a negative value, not a name.
// Unknown names are reported (pass 1 only) and the values after them are dropped.
//
// Parameter files hold one name and its values per line: "#" starts a comment (also inside
// quotes), double quotes group blanks into a word and are removed, a lone "\" after the first
// word continues the parameter on the next line. Unknown words in a file are reported and the
// next word of the line is tried as a name. Line ends may be "\n" or "\r\n". File contents and
// file names are UTF-8; a byte-order mark at the start of a file is skipped.
//
// Messages go to the message sink when one is set, else to the output stream (standard output
// by default). The only error that stops scanning is a parameter file that cannot be opened:
// CParamsIOException. Validate() checks required entries and value counts and throws too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// The largest parameter file read; a larger one is refused like one that cannot be opened.
constexpr int64_t kMaxParamFileBytes = int64_t{16} << 20;

// Thrown by value on a parameter file that cannot be opened or a failed validation.
class CParamsIOException {
 public:
  explicit CParamsIOException(std::wstring message) : message_(std::move(message)) {}
  const std::wstring& Message() const { return message_; }

 private:
  std::wstring message_;
};

struct ParamEntry {
  // Receives the value word; for an entry with a format the scanned value is in `scratch`.
  using Converter = void (*)(const std::wstring& word, ParamEntry& entry);

  std::wstring name;    // without the leading "-"
  std::wstring format;  // "%d", "%f", or empty for strings
  void* target = nullptr;
  Converter converter = nullptr;
  uint32_t scratch = 0;  // an int32 ("%d") or the bits of a float ("%f")
  bool isParamsFile = false;
  bool isSwitch = false;  // target is a uint8_t: presence sets 1, a value sets 0 or 1
  bool required = false;
  bool found = false;
  int32_t maxCount = -1;  // -1: no limit
  int32_t minCount = -1;
  int32_t count = 0;  // values handed to the converter
};

class CParamsIO {
 public:
  using MessageSink = std::function<void(const std::wstring& message)>;

  CParamsIO() = default;
  // Entries hold addresses of the owner's variables: a copy would write into the original's.
  CParamsIO(const CParamsIO&) = delete;
  CParamsIO& operator=(const CParamsIO&) = delete;

  void RegisterInt(const std::wstring& name, int32_t* target);
  void RegisterFloat(const std::wstring& name, float* target);
  void RegisterString(const std::wstring& name, std::wstring* target);
  void RegisterSwitch(const std::wstring& name, uint8_t* target);

  // Scans the argument words after the program name (both passes). Throws CParamsIOException
  // when a parameter file cannot be opened.
  void ParseArgs(const std::wstring* first, const std::wstring* end);
  void ParseArgs(const std::vector<std::wstring>& words) { ParseArgs(words.data(), words.data() + words.size()); }
  // Scans one parameter file, assigning values as the second pass does.
  void ReadParamFile(const std::wstring& fileName);
  // Returns 0, or reports every failed check and throws CParamsIOException.
  int Validate();

  void SetMessageSink(MessageSink sink) { sink_ = std::move(sink); }
  void SetOutput(std::FILE* out) { out_ = out; }

  const std::vector<ParamEntry>& Entries() const { return entries_; }
  // The entry of that name (exact, case-sensitive), or null.
  ParamEntry* FindEntry(std::wstring_view name);

 private:
  ParamEntry& Append(const std::wstring& name, const wchar_t* format, void* target);
  ParamEntry* Lookup(std::wstring_view name);
  void Assign(ParamEntry* entry, const std::wstring& word, int pass);
  void ProcessFileLine(const std::wstring& line);
  void Report(const std::wstring& message);

  std::vector<ParamEntry> entries_;
  MessageSink sink_;
  std::FILE* out_ = stdout;
  // Parameter-file state: the entry a trailing "\" continues onto the next line.
  ParamEntry* continued_ = nullptr;
};

}  // namespace kx
