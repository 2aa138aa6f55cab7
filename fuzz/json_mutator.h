// Structure-aware mutation of the library's JSON requests for libFuzzer. A byte mutation of a
// request nearly always breaks its syntax or a key name, and the library refuses it long before
// the armed round; these mutations keep every input a request made of the real commands, keys
// and kinds of value, mostly a small step from the input it came from, so the deep paths stay
// in reach while single values still go to their edges (zero, huge, tiny, the wrong kind).
//
// What a request may hold is a Vocabulary: scopes of keys (the request itself, a "config", an
// image descriptor, ...), each key with the kind of value it takes and values a host sends.
// Keys the vocabulary does not know are still mutated by the kind of their value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarv::fuzz {

using json = nlohmann::json;
using Random = std::mt19937;

enum class Kind {
  kBool,
  kInteger,
  kNumber,
  kText,
  kTimes,         // capture times in seconds, one per camera
  kImages,        // image descriptors of rendered frames or of other sizes
  kHomography,    // 3x3 rows
  kHomographies,  // one per camera
  kPoint,         // [x, y]
  kPoints,
  kNumbers,  // a list of numbers: ring radii, K, distortion
  kTexts,    // a list of texts: devices, references
  kObject,   // members from the scope `members`
  kObjects,  // a list of those
};

struct KeyShape {
  Kind kind = Kind::kNumber;
  std::vector<json> typical;  // values a host sends, the usual one first
  std::string members;        // the scope of the members of an object value (or of its items)
};

using Scope = std::map<std::string, KeyShape>;

struct CommandKeys {
  std::vector<std::string> needs;  // without them the command is refused at once
  std::vector<std::string> reads;  // what else it looks at
  size_t frames = 0;               // the images it works on (or twice as many); 0 any number
};

// Image descriptors: the rendered size, whose pointer value picks one of `frames` rendered
// frames (three cameras per scene), and other sizes the library refuses or handles apart.
struct ImageChoices {
  json rendered;  // pointer 0
  std::vector<json> others;
  int frames = 0;
};

struct Vocabulary {
  std::vector<std::string> commands;    // one listed twice comes up twice as often
  std::map<std::string, Scope> scopes;  // "" is the request itself
  std::map<std::string, CommandKeys> commandKeys;
  std::vector<std::string> texts;  // texts worth trying anywhere
  std::vector<json> homographies;  // the rendered cameras' true calibrations
  ImageChoices images;
  std::vector<json> templates;  // requests like the seeds
};

// Random choices, shared with the harness-specific mutators.
bool chance(Random& random, int percent);
size_t below(Random& random, size_t n);  // 0..n-1; n > 0
double uniform(Random& random, double low, double high);
template <typename T>
const T& pick(Random& random, const std::vector<T>& items) {
  return items[below(random, items.size())];
}

class JsonMutator {
 public:
  JsonMutator(const Vocabulary& vocabulary, Random& random) : vocabulary_(vocabulary), random_(random) {}

  void mutateRequest(json& request);  // one to three mutations
  void mutateOnce(json& request);
  json freshRequest();                                  // a template, mutated or not
  void crossRequest(json& request, const json& other);  // takes one or two of other's keys
  bool shrink(json& request);                           // removes a key or an item; false if nothing is left

 private:
  struct Place {
    json* value;
    const KeyShape* shape;  // null where the vocabulary knows no such key
    int depth;
  };
  struct Holder {
    json* object;
    const Scope* scope;  // null for an object of unknown keys
    bool root;
  };
  struct Tree {
    std::vector<Place> values;
    std::vector<Holder> objects;
    std::vector<Place> arrays;
  };

  void collect(json& node, const KeyShape* shape, const Scope* members, int depth, Tree& tree) const;
  Tree treeOf(json& request) const;
  const Scope* scopeOf(const KeyShape* shape) const;
  const Place* pickValue(const Tree& tree);

  void mutateValue(const Place& place);
  void mutateByKind(json& value, const KeyShape& shape);
  void mutateByType(json& value, const KeyShape* shape);
  void setTypical(json& value, const KeyShape& shape);
  json valueFor(const KeyShape& shape);
  json otherKind(const json& value);
  void addKey(const Holder& holder);
  void removeKey(const Holder& holder);
  bool isNeeded(const json& request, const std::string& key) const;
  void editArray(json& array, const KeyShape* shape);
  void switchCommand(json& request);
  void fillNeeds(json& request);

  void mutateNumber(json& value, const KeyShape* shape);
  void mutateText(json& value, const KeyShape* shape);
  void mutateTimes(json& times);
  void mutateImages(json& images);
  void mutateHomography(json& matrix);
  void mutateHomographyEntry(json& matrix);
  void mutateHomographies(json& list);
  void mutatePoint(json& point, const KeyShape* shape);
  void mutatePoints(json& points, const KeyShape& shape);
  void mutateNumbers(json& numbers, const KeyShape& shape);
  void mutateTexts(json& texts, const KeyShape& shape);

  json renderedImage(size_t frame) const;
  void setScene(json& images);
  json trueHomography();
  std::string textFor(const KeyShape* shape);

  const Vocabulary& vocabulary_;
  Random& random_;
};

// The frame of a custom mutator: parses the input, has `mutate` change it and writes it back
// within maxSize. Input that does not parse goes to libFuzzer's byte mutation now and then and
// is otherwise replaced by `fresh()`; a result too long for maxSize is tried again and then
// shrunk, and as a last resort the byte mutation takes over.
struct InputMutation {
  std::function<void(json&)> mutate;
  std::function<json()> fresh;
  std::function<bool(json&)> shrink;
};

size_t mutateInput(uint8_t* data, size_t size, size_t maxSize, Random& random, const InputMutation& mutation);

// The frame of a custom cross-over: both inputs parsed, `cross` makes the child; 0 (no
// cross-over this time) when one of them does not parse or the child does not fit.
size_t crossInputs(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2, uint8_t* out,
                   size_t maxOutSize, const std::function<json(json&, const json&)>& cross);


}  // namespace tarv::fuzz
