// The texts of the web console's task and manager pages: keys of the language file (prefix
// "Web_"), read from the section in use with a built-in English default for each, as every other
// text of the product. The pages get them all at once and show nothing that is not one of them
// (beside the users' own names, paths and the archive reader's messages).
//
// Thread-safety: a WebTexts is immutable once loaded and may be read from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel {

class WebTexts {
 public:
  // The built-in English texts.
  WebTexts();
  // The texts of the language section in use (CurrentTexts()->LanguageName) of the language file
  // of `programFolder`, each missing key with its default.
  static WebTexts Load(const std::string& programFolder);

  // The text of `key`; empty when it is not one of the pages' texts.
  const std::string& Get(std::string_view key) const;
  // The text with each "%s" replaced by the next of `args` in turn.
  std::string Format(std::string_view key, const std::vector<std::string>& args) const;
  const std::map<std::string, std::string, std::less<>>& All() const { return texts_; }

  // The keys and their English defaults, in the order of the language file.
  static const std::vector<std::pair<std::string_view, std::string_view>>& Defaults();

 private:
  std::map<std::string, std::string, std::less<>> texts_;
};

}  // namespace ombrel
