/*
 * Registry of named parameters that point at the caller's variables and fill them from
 * command-line words and parameter files. Register* appends entries, and ParseArgs walks the words
 * twice: pass 0 opens parameter files through ReadParamFile, and pass 1 hands every other value to
 * Assign. ProcessFileLine feeds each file line into the same Assign, and continued_ carries one
 * entry across lines of a file. Validate then checks the found flags and value counts gathered
 * while parsing.
 */
#include "examples/edgedetection/params_io.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "examples/edgedetection/text_util.h"

namespace kx {
namespace {

void AssignString(const std::wstring& word, ParamEntry& entry) { *static_cast<std::wstring*>(entry.target) = word; }

// Scans the word with the entry's format into `bits` (an int32 or a float's bits).
bool ScanWithFormat(const std::wstring& format, const std::wstring& word, uint32_t* bits) {
  if (format == L"%d") {
    int32_t v;
    if (!ScanInt(word, &v)) return false;
    // The value is copied byte for byte into the uint32_t, so a float's bits travel unchanged
    // through `scratch` or the local `bits`.
    std::memcpy(bits, &v, sizeof v);
    return true;
  }
  if (format == L"%f") {
    float v;
    if (!ScanFloat(word, &v)) return false;
    std::memcpy(bits, &v, sizeof v);
    return true;
  }
  // Any format other than "%d" or "%f" never scans, so such an entry keeps its old value.
  return false;
}

// Cuts a parameter-file line into words: blanks and tabs separate words outside quotes, a
// double quote toggles quoting and separates words itself; empty words are never produced.
std::vector<std::wstring> CutWords(const std::wstring& line, bool* unclosedQuote) {
  std::vector<std::wstring> words;
  std::wstring word;
  bool quoted = false;
  const auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (const wchar_t c : line) {
    if (c == L'"') {
      quoted = !quoted;
      // A quote also ends the current word, so `a"b c"d` yields the three words a, "b c" and d.
      flush();
    } else if (!quoted && (c == L' ' || c == L'\t')) {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  *unclosedQuote = quoted;
  return words;
}

}  // namespace

ParamEntry& CParamsIO::Append(const std::wstring& name, const wchar_t* format, void* target) {
  ParamEntry& e = entries_.emplace_back();
  e.name = name;
  e.format = format;
  e.target = target;
  return e;
}

void CParamsIO::RegisterInt(const std::wstring& name, int32_t* target) { Append(name, L"%d", target); }

void CParamsIO::RegisterFloat(const std::wstring& name, float* target) { Append(name, L"%f", target); }

void CParamsIO::RegisterString(const std::wstring& name, std::wstring* target) {
  // The format is empty, so Assign calls the converter without scanning and every word counts as a
  // value.
  Append(name, L"", target).converter = &AssignString;
}

void CParamsIO::RegisterSwitch(const std::wstring& name, uint8_t* target) {
  // The "%d" format lets an optional following word 0 or 1 be scanned as an int.
  Append(name, L"%d", target).isSwitch = true;
}

ParamEntry* CParamsIO::FindEntry(std::wstring_view name) {
  for (ParamEntry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

ParamEntry* CParamsIO::Lookup(std::wstring_view name) {
  ParamEntry* e = FindEntry(name);
  // Naming a switch sets it to 1, so "-progress" alone turns it on, and "-progress 0" sets 1 and
  // then 0 in Assign.
  if (e != nullptr && e->isSwitch) *static_cast<uint8_t*>(e->target) = 1;
  return e;
}

void CParamsIO::Report(const std::wstring& message) {
  if (sink_) {
    sink_(message);
  } else {
    PrintText(out_, message);
  }
}

void CParamsIO::Assign(ParamEntry* entry, const std::wstring& word, int pass) {
  // A null entry means the word followed an unknown name or came before any name, so the word is
  // dropped.
  if (entry == nullptr) return;
  if (pass == 0) {
    if (entry->isParamsFile) ReadParamFile(word);
    return;
  }
  if (entry->isParamsFile) return;
  if (entry->converter != nullptr) {
    // count grows only for converter entries whose word scanned, so Validate's count checks see
    // string values only.
    if (entry->format.empty() || ScanWithFormat(entry->format, word, &entry->scratch)) {
      entry->converter(word, *entry);
      ++entry->count;
    }
  } else if (entry->isSwitch) {
    if (ScanWithFormat(entry->format, word, &entry->scratch)) {
      *static_cast<uint8_t*>(entry->target) = entry->scratch != 0 ? 1 : 0;
    }
  } else {
    uint32_t bits;
    if (ScanWithFormat(entry->format, word, &bits)) std::memcpy(entry->target, &bits, sizeof bits);
  }
  // found is set even when the word failed to scan and the target kept its value.
  entry->found = true;
}

void CParamsIO::ParseArgs(const std::wstring* first, const std::wstring* end) {
  if (FindEntry(L"params") == nullptr) {
    // The params entry has no target and is appended once, before either pass, so both passes find
    // it.
    Append(L"params", L"", nullptr).isParamsFile = true;
  }
  for (int pass = 0; pass < 2; ++pass) {
    ParamEntry* current = nullptr;
    for (const std::wstring* w = first; w != end; ++w) {
      const std::wstring& word = *w;
      if (word.empty() || word[0] != L'-') {
        Assign(current, word, pass);
        continue;
      }
      if (ParamEntry* e = Lookup(std::wstring_view(word).substr(1))) {
        current = e;
      } else if (word.size() > 1 && word[1] >= L'0' && word[1] <= L'9') {
        Assign(current, word, pass);  // a negative number
      } else {
        if (pass == 1) Report(L"CParamsIO: unknown parameter <" + word + L">\n");
        // Clearing current drops every value up to the next known name.
        current = nullptr;
      }
    }
  }
}

void CParamsIO::ReadParamFile(const std::wstring& fileName) {
  // Only a regular file of sane size: a directory would read as empty, /dev/zero or a FIFO
  // would never end (or never start).
  const CParamsIOException refused(L"CParamsIO: could not open file <" + fileName + L">");
  UniqueFile file;
  if (Failed(OpenForRead(fileName, file))) throw refused;
  struct stat st {};
  // The size is checked before reading, and the running total below catches a file that grows
  // while being read.
  if (fstat(fileno(file.get()), &st) != 0 || st.st_size > kMaxParamFileBytes) throw refused;
  uint64_t total = 0;

  continued_ = nullptr;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  // getline's buffer is released on every path, also when a converter throws.
  struct BufferFree {
    char** p;
    ~BufferFree() { std::free(*p); }
  } bufferFree{&buffer};
  bool firstLine = true;
  while ((length = getline(&buffer, &capacity, file.get())) >= 0) {
    // A file that grows while it is read is held to the same bound.
    total += static_cast<uint64_t>(length);
    if (total > kMaxParamFileBytes) throw refused;
    std::string_view bytes(buffer, static_cast<size_t>(length));
    // Editors that save "UTF-8 with BOM" put EF BB BF before the first name.
    if (firstLine && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    firstLine = false;
    // "\n" is removed first, so a "\r\n" ending also loses its "\r".
    if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    ProcessFileLine(FromUtf8(bytes));
  }
  continued_ = nullptr;
}

void CParamsIO::ProcessFileLine(const std::wstring& rawLine) {
  // The line is cut at the first '#' before quotes are parsed, which is why a '#' inside quotes
  // also starts a comment.
  const std::wstring line = rawLine.substr(0, rawLine.find(L'#'));
  if (line.empty()) return;
  bool unclosed = false;
  const std::vector<std::wstring> words = CutWords(line, &unclosed);
  // The words are still used after an unclosed quote; the quoted part simply runs to the line's
  // end.
  if (unclosed) Report(L"CParamsIO: Error - unclosed quoted string in file\n");
  // A line without words (only blanks) leaves a continuation open.
  if (words.empty()) return;

  size_t i = 0;
  ParamEntry* current = continued_;
  continued_ = nullptr;
  if (current == nullptr) {
    // Each word is tried as a name until one matches; each unknown word is reported and skipped.
    for (; i < words.size() && current == nullptr; ++i) {
      std::wstring_view name = words[i];
      if (!name.empty() && name[0] == L'-') name.remove_prefix(1);
      current = Lookup(name);
      if (current == nullptr) Report(L"CParamsIO: unknown parameter <" + words[i] + L"> in file\n");
    }
    if (current == nullptr) return;
  }
  for (; i < words.size(); ++i) {
    // A "\" ends the line's values and continues them on the next line, and any words after it are
    // ignored. On a continued line i starts at 0, so a "\" as the first word there is assigned as
    // a value.
    if (i > 0 && words[i] == L"\\") {
      continued_ = current;
      return;
    }
    Assign(current, words[i], 1);
  }
}

int CParamsIO::Validate() {
  bool failed = false;
  for (const ParamEntry& e : entries_) {
    if (e.required && !e.found) {
      Report(L"CParamsIO: required parameter <" + e.name + L"> not found\n");
      failed = true;
    }
    // A maxCount of -1 or 0 sets no limit, and an entry given no values skips both count checks.
    if (e.count > 0 && e.maxCount >= 1 && e.count > e.maxCount) {
      Report(L"CParamsIO: too many parameters supplied for <" + e.name + L">\n");
      failed = true;
    }
    if (e.count > 0 && e.minCount >= 1 && e.count < e.minCount) {
      Report(L"CParamsIO: too few parameters supplied for <" + e.name + L">\n");
      failed = true;
    }
  }
  // Every failed check is reported first, then a single exception is thrown.
  if (failed) throw CParamsIOException(L"CParamsIO: error thrown");
  return 0;
}

}  // namespace kx
