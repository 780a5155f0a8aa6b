// The name mapping against a small model of its rules, on real trees. The
// input builds a tree of directories and files whose names are any bytes
// in any letter case (many of them spellings of NWORK and EVENTS.DAT), and
// a node word of components found there, spelled again in other cases, or
// "." and "..". The library's opening of the node's event file is then
// compared with what the model finds:
// - a component of the node word: the entry of exactly that spelling, else
//   of the entries equal to it ignoring the case of a-z, the first in byte
//   order;
// - NWORK and EVENTS.DAT: always the first in byte order of the entries
//   equal ignoring case;
// - a directory of the path missing, or not a directory: error 76; an event
//   file that is a directory: 75; no event file: 76 (nothing is created);
// - otherwise the file opened is the one found, under the path found, and
//   the node's NWORK directory is the one that holds it.
// Words the rules refuse before any look-up (wildcards, colons, empty
// components) and ".." above the tree are left out.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/error.hpp"
#include "events/event_file.hpp"
#include "fuzz/require.hpp"

namespace {

namespace fs = std::filesystem;
using fuzz::Require;

fs::path Scratch;

void RemoveScratch() { fs::remove_all(Scratch); }

// The input read a byte at a time; 0 once it is used up.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Entry {
  std::string name;
  bool directory = false;
  int tag = 0;  ///< a file's number, written into its first record
  std::vector<Entry> children;
};

char Folded(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Folded(a[i]) != Folded(b[i])) return false;
  }
  return true;
}

// The word spelled with the case of letter i flipped where bit i % 8 of mask is set.
std::string CaseVariant(std::string_view word, unsigned mask) {
  std::string variant(word);
  for (std::size_t i = 0; i < variant.size(); ++i) {
    const char c = variant[i];
    if ((mask >> (i % 8) & 1U) == 0) continue;
    if (c >= 'a' && c <= 'z') variant[i] = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') variant[i] = static_cast<char>(c - 'A' + 'a');
  }
  return variant;
}

// The names a tree is made of; at each depth the ones a node has there come
// first (node directories, then NWORK, then EVENTS.DAT), so that nodes are
// common, with their spellings in other cases beside them.
constexpr std::string_view Words[] = {"node1", "\303\251b", "NWORK", "EVENTS.DAT"};

std::string MakeName(Bytes& in, int depth) {
  const std::uint8_t kind = in.Next();
  if (kind % 8 < 7) {
    const std::size_t preferred = depth == 0 ? kind % 2 : static_cast<std::size_t>(depth + 1);
    const std::size_t word = kind % 8 < 5 ? std::min<std::size_t>(preferred, 3) : kind % 4;
    return CaseVariant(Words[word], in.Next());
  }
  // Any bytes a name can hold: 1 to 4 of them, no '/' and no NUL.
  std::string name;
  const std::size_t length = 1 + in.Next() % 4;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(in.Next());
    name.push_back(c == '/' || c == '\0' ? 'a' : c);
  }
  return name == "." || name == ".." ? "d" : name;
}

void MakeTree(Bytes& in, Entry& directory, int depth, int& tags) {
  const int count = 1 + in.Next() % 4;
  for (int i = 0; i < count; ++i) {
    Entry entry;
    entry.name = MakeName(in, depth);
    bool taken = false;
    for (const Entry& other : directory.children) taken = taken || other.name == entry.name;
    if (taken) continue;
    entry.directory = depth < 3 && (in.Next() % 4 != 0) != (depth == 2);
    if (entry.directory) {
      MakeTree(in, entry, depth + 1, tags);
    } else {
      entry.tag = ++tags;
    }
    directory.children.push_back(std::move(entry));
  }
}

std::string TagRecord(int tag) {
  std::string record(256, ' ');
  const std::string text = "file " + std::to_string(tag);
  record.replace(0, text.size(), text);
  return record;
}

void Build(const fs::path& at, const Entry& directory) {
  for (const Entry& entry : directory.children) {
    const fs::path path = at / entry.name;
    if (entry.directory) {
      fs::create_directory(path);
      Build(path, entry);
    } else {
      std::ofstream out(path, std::ios::binary);
      out << TagRecord(entry.tag);
      Require(out.good(), "the tree's files can be written");
    }
  }
}

// The entry a name reaches in directory: exactly spelled when exactFirst
// and there is one, else the first in byte order of those equal ignoring case.
const Entry* Find(const Entry& directory, std::string_view name, bool exactFirst) {
  if (exactFirst) {
    for (const Entry& entry : directory.children) {
      if (entry.name == name) return &entry;
    }
  }
  const Entry* first = nullptr;
  for (const Entry& entry : directory.children) {
    if (SameIgnoringCase(entry.name, name) && (first == nullptr || entry.name < first->name)) {
      first = &entry;
    }
  }
  return first;
}

struct Expected {
  int error = 0;          ///< 0: the file opens
  std::string path;       ///< the event file's host path
  std::string nworkPath;  ///< the NWORK directory's host path
  int tag = 0;            ///< the file opened
};

// What the rules find for word; nothing for a word they refuse before looking.
std::optional<Expected> Model(const Entry& root, const std::string& rootPath,
                              const std::vector<std::string>& components) {
  Expected expected;
  std::vector<const Entry*> way{&root};
  std::string path = rootPath;
  for (const std::string& component : components) {
    path += "/" + component;
    if (component == ".") continue;
    if (component == "..") {
      if (way.size() == 1) return std::nullopt;
      way.pop_back();
      continue;
    }
    const Entry* found = Find(*way.back(), component, true);
    if (found == nullptr || !found->directory) {
      expected.error = 76;
      return expected;
    }
    path.resize(path.size() - component.size());
    path += found->name;
    way.push_back(found);
  }
  const Entry* nwork = Find(*way.back(), "NWORK", false);
  if (nwork == nullptr || !nwork->directory) {
    expected.error = 76;
    return expected;
  }
  expected.nworkPath = path + "/" + nwork->name;
  const Entry* file = Find(*nwork, "EVENTS.DAT", false);
  if (file == nullptr) {
    expected.error = 76;
    return expected;
  }
  if (file->directory) {
    expected.error = 75;
    return expected;
  }
  expected.path = expected.nworkPath + "/" + file->name;
  expected.tag = file->tag;
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::string pattern = (fs::temp_directory_path() / "names_fuzz.XXXXXX").string();
  Require(::mkdtemp(pattern.data()) != nullptr, "a scratch directory can be made");
  Scratch = pattern;
  std::atexit(RemoveScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  Entry root;
  root.directory = true;
  int tags = 0;
  MakeTree(in, root, 0, tags);

  // The node word: one to three components, each a name of the vocabulary
  // or of raw bytes, "." or "..", joined by either separator.
  std::vector<std::string> components;
  std::string word;
  const int count = 1 + in.Next() % 3;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t kind = in.Next();
    const std::string component = kind % 8 == 6   ? "."
                                  : kind % 8 == 7 ? ".."
                                                  : MakeName(in, std::min(i, 1));
    if (component.find_first_of("*?:\\") != std::string::npos) return 0;
    components.push_back(component);
    word += (kind & 0x80U) != 0 ? "\\" : "/";
    word += component;
  }

  const fs::path tree = Scratch / "tree";
  fs::remove_all(tree);
  fs::create_directory(tree);
  Build(tree, root);
  const std::optional<Expected> expected = Model(root, tree.string(), components);
  if (!expected) return 0;

  int error = 0;
  try {
    const events::EventNode node(tree.string() + word);
    const events::EventFile file(node, events::Missing::Fail, events::Access::ReadOnly);
    Require(expected->error == 0, "the library opens only what the rules find");
    Require(node.Path() == expected->nworkPath, "the NWORK directory held is the one found");
    Require(file.Path() == expected->path, "the event file's path is the one found");
    events::EventRecord record{};
    Require(file.Count() == 1 && file.Read(1, record), "the file opened holds its one record");
    const std::string bytes(reinterpret_cast<const char*>(&record), sizeof record);
    Require(bytes == TagRecord(expected->tag), "the file opened is the one found");
  } catch (const events::EventError& failure) {
    error = failure.Number();
    if (error != expected->error) {
      std::fprintf(stderr, "word %s: error %d (%s), expected %d\n", word.c_str(), error,
                   failure.Path().c_str(), expected->error);
    }
    Require(error == expected->error, "the error is the one the rules give");
  }
  return 0;
}
