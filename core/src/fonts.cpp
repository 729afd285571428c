/*
 * Finds font faces through fontconfig and hands out their mapped file bytes. Fontconfig patterns
 * become FontDb records in add_faces, either once for the whole system or for a given list of
 * files; a face is then picked by family, by generic query or by language. Loading goes through
 * load_face_data, which maps the file and keeps the result in a process-wide cache under a mutex.
 * The fallback fonts try several sources in turn, and each is looked up once, on first use, with a
 * failed lookup remembered as well.
 */
#include "fonts.h"

#include "log.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brennik_core {
namespace {

// Fontconfig with the system's configuration and fonts, loaded once; kept for
// the life of the program because the generic and per-language queries use it.
FcConfig* font_config() {
  // A null result is kept as well, so the callers have to test for it.
  static FcConfig* config = FcInitLoadConfigAndFonts();
  return config;
}

bool is_font_file(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // The unsigned char parameter keeps bytes above 127 valid for tolower. A name ending in .TTF
  // counts like .ttf.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return extension == ".ttf" || extension == ".ttc" || extension == ".otf" || extension == ".otc";
}

FontStyle style_from_slant(int slant) {
  // Oblique is the larger constant, 110 against 100 for italic, so it is tested first; the other
  // way round every oblique face would count as italic.
  if (slant >= FC_SLANT_OBLIQUE) return FontStyle::Oblique;
  if (slant >= FC_SLANT_ITALIC) return FontStyle::Italic;
  return FontStyle::Normal;
}

// The database record of one fontconfig pattern; absent for faces we do not
// take: no family name, not an OpenType file, or a named instance of a
// variable font (an index with instance bits).
std::optional<FontDbFace> face_from_pattern(FcPattern* pattern) {
  FcChar8* file = nullptr;
  int index = 0;
  if (FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch) return std::nullopt;
  FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
  if (index < 0 || index > 0xffff || !is_font_file(reinterpret_cast<const char*>(file))) return std::nullopt;
  FontDbFace face;
  // Copied, because the string belongs to the pattern, which the callers free together with its
  // set.
  face.path = reinterpret_cast<const char*>(file);
  face.index = uint32_t(index);
  std::vector<std::string> english, others;
  FcChar8* family = nullptr;
  for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &family) == FcResultMatch; ++i) {
    // Name i and language i belong together. A name without a language counts as English.
    FcChar8* lang = nullptr;
    const bool is_english = FcPatternGetString(pattern, FC_FAMILYLANG, i, &lang) != FcResultMatch ||
                            std::string_view(reinterpret_cast<const char*>(lang)).starts_with("en");
    (is_english ? english : others).emplace_back(reinterpret_cast<const char*>(family));
  }
  if (english.empty() && others.empty()) return std::nullopt;
  // English names go first, because load_face_data takes the front one as the name of the loaded
  // face.
  face.families = std::move(english);
  face.families.insert(face.families.end(), others.begin(), others.end());
  // Fontconfig has its own weight scale: regular, 80, becomes 400 and bold, 200, becomes 700.
  // Without a weight in the pattern the record keeps its default.
  double weight = FC_WEIGHT_REGULAR;
  if (FcPatternGetDouble(pattern, FC_WEIGHT, 0, &weight) == FcResultMatch)
    face.weight = uint16_t(std::clamp(FcWeightToOpenTypeDouble(weight), 1.0, 1000.0));
  // A failed query leaves the variable alone, so faces without a slant or width count as upright
  // and normal.
  int slant = FC_SLANT_ROMAN;
  FcPatternGetInteger(pattern, FC_SLANT, 0, &slant);
  face.style = style_from_slant(slant);
  int width = FC_WIDTH_NORMAL;
  FcPatternGetInteger(pattern, FC_WIDTH, 0, &width);
  face.stretch = uint16_t(std::clamp(width, 1, 1000));
  return face;
}

void add_faces(FontDb& db, FcFontSet* set) {
  std::vector<FontDbFace> faces;
  for (int i = 0; set && i < set->nfont; ++i)
    if (auto face = face_from_pattern(set->fonts[i])) faces.push_back(std::move(*face));
  // Sorting by path and index makes the ids independent of the order in which fontconfig lists the
  // faces.
  std::stable_sort(faces.begin(), faces.end(), [](const FontDbFace& a, const FontDbFace& b) {
    return std::tie(a.path, a.index) < std::tie(b.path, b.index);
  });
  for (auto& face : faces) {
    // The id is the position in db, and a later call goes on counting: after a file with two
    // faces, 0 and 1, the next file starts at 2.
    face.id = uint32_t(db.faces.size());
    db.faces.push_back(std::move(face));
  }
}

FontDb build_system_font_db() {
  const auto start = std::chrono::steady_clock::now();
  FontDb db;
  if (FcConfig* config = font_config()) {
    // An empty pattern matches every font. The object set has to name each property that
    // face_from_pattern reads, or the listed patterns would lack it.
    FcPattern* all = FcPatternCreate();
    FcObjectSet* objects =
        FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_FILE, FC_INDEX, FC_WEIGHT, FC_SLANT, FC_WIDTH, nullptr);
    FcFontSet* set = FcFontList(config, all, objects);
    add_faces(db, set);
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(all);
  }
  auto log = base::logger("brennik_core::fonts");
  if (log->should_log(spdlog::level::info)) {
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    log->info("system font database: {} faces in {:.1f} ms", db.faces.size(), elapsed.count());
  }
  return db;
}

// CSS font matching for weight 400, normal stretch and normal style: the
// smaller the key, the better the face.
std::tuple<int, int, int> match_key(const FontDbFace& face) {
  // Stretch: normal, then narrower ones from the widest down, then wider ones.
  const int stretch = face.stretch <= 100 ? 100 - face.stretch : 1000 + face.stretch;
  // Style: normal, then oblique, then italic.
  const int style = face.style == FontStyle::Normal ? 0 : face.style == FontStyle::Oblique ? 1 : 2;
  // Weight 400: 400, then up to 500, then lighter ones from heavy to light, then heavier ones.
  int weight;
  // 500 gives 100, 300 gives 1100 and 700 gives 2700, so the three groups never mix.
  if (face.weight >= 400 && face.weight <= 500)
    weight = face.weight - 400;
  else if (face.weight < 400)
    weight = 1000 + (400 - face.weight);
  else
    weight = 2000 + face.weight;
  // Compared from left to right: a stretch of 75, key 25, beats one of 125, key 1125, whatever the
  // style and weight are.
  return {stretch, style, weight};
}

// The mutex guards both other members. broken is never reset, so after one failed insertion
// load_face_data gives nothing for the rest of the run.
struct FaceCache {
  std::mutex mutex;
  std::map<std::string, FontFace> faces;
  bool broken = false;
};

FaceCache& face_cache() {
  static FaceCache cache;
  return cache;
}

// The whole file mapped read-only; the mapping is never released, so the
// bytes outlive every FontFace that points at them.
std::optional<std::span<const uint8_t>> map_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // A mapping of length 0 fails, so empty files are turned down here, as are directories and
  // devices.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // The mapping stays valid after the descriptor is closed.
  void* bytes = ::mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (bytes == MAP_FAILED) return std::nullopt;
  return std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), size_t(info.st_size));
}

// The face fontconfig picks for a pattern ("sans-serif", "sans-serif:lang=ko"),
// as a file path and face index.
std::optional<std::pair<std::filesystem::path, uint32_t>> fontconfig_match(const char* pattern_text) {
  FcConfig* config = font_config();
  if (!config) return std::nullopt;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text));
  if (!pattern) return std::nullopt;
  // FcFontMatch expects both substitutions on the query: the configured rules first, then the
  // defaults for what is still unset.
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return std::nullopt;
  std::optional<std::pair<std::filesystem::path, uint32_t>> found;
  FcChar8* file = nullptr;
  int index = 0;
  if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    // Copies the path before the match that owns the string is destroyed.
    found.emplace(reinterpret_cast<const char*>(file), uint32_t(index));
  }
  FcPatternDestroy(match);
  return found;
}

// Only faces in db are considered, so a match that face_from_pattern turned down, such as a file
// with another extension, gives nothing.
std::optional<FontFace> load_db_face(const FontDb& db, const std::filesystem::path& path, uint32_t index) {
  for (const FontDbFace& face : db.faces)
    if (face.index == index && face.path == path) return load_face_data(db.faces, face.id);
  return std::nullopt;
}

// Font files that fontconfig ranks best for a language and that cover it, best first.
std::vector<std::filesystem::path> files_for_language(const char* lang) {
  std::vector<std::filesystem::path> files;
  FcConfig* config = font_config();
  if (!config) return files;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
  FcLangSet* wanted = FcLangSetCreate();
  FcLangSetAdd(wanted, reinterpret_cast<const FcChar8*>(lang));
  FcPatternAddLangSet(pattern, FC_LANG, wanted);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  // FcFalse keeps fonts that add no new characters, so the language test below sees the whole
  // ranking.
  FcFontSet* sorted = FcFontSort(config, pattern, FcFalse, nullptr, &result);
  for (int i = 0; sorted && i < sorted->nfont && files.size() < 3; ++i) {
    FcLangSet* langs = nullptr;
    FcChar8* file = nullptr;
    // Only FcLangEqual will do: a font for zh-tw has the language of zh-cn but another territory,
    // and must not pass for it.
    if (FcPatternGetLangSet(sorted->fonts[i], FC_LANG, 0, &langs) != FcResultMatch ||
        FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>(lang)) != FcLangEqual ||
        FcPatternGetString(sorted->fonts[i], FC_FILE, 0, &file) != FcResultMatch)
      continue;
    std::filesystem::path path = reinterpret_cast<const char*>(file);
    // The faces of one collection share a path and take up just one of the three places.
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
  }
  if (sorted) FcFontSetDestroy(sorted);
  FcLangSetDestroy(wanted);
  FcPatternDestroy(pattern);
  return files;
}

// Compares whole words between spaces: SC is found in "Noto Sans CJK SC" but not in "NotoSansSC".
// After the last word find gives npos, which min turns into the length, and start then passes the
// end.
bool has_word(std::string_view name, std::string_view word) {
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find(' ', start), name.size());
    if (name.substr(start, end - start) == word) return true;
    start = end + 1;
  }
  return false;
}

std::optional<FontFace> load_ui_fallback_font() {
  // Korean first: fontconfig's best face for the language, taken only when it
  // really covers Korean (fontconfig answers every query with something).
  if (auto match = fontconfig_match("sans-serif:lang=ko")) {
    FcLangSet* langs = nullptr;
    // Reads the language coverage from the font file itself. langs belongs to the pattern, so the
    // test has to be done before the pattern is destroyed.
    FcPattern* pattern = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(match->first.c_str()),
                                         int(match->second), nullptr, nullptr);
    const bool korean = pattern && FcPatternGetLangSet(pattern, FC_LANG, 0, &langs) == FcResultMatch &&
                        FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>("ko")) == FcLangEqual;
    if (pattern) FcPatternDestroy(pattern);
    if (korean)
      if (auto face = load_db_face(system_font_db(), match->first, match->second)) return face;
  }
  return find_system_font(std::nullopt);
}

} // namespace

const FontDb& system_font_db() {
  // Built on the first call, and only once even if several threads arrive together; the reference
  // stays valid until the program ends.
  static const FontDb db = build_system_font_db();
  return db;
}

FontDb font_db_from_files(const std::vector<std::filesystem::path>& paths) {
  FontDb db;
  for (const auto& path : paths) {
    std::error_code error;
    // The error_code form turns a missing file into a skip instead of an exception.
    if (!std::filesystem::is_regular_file(path, error)) continue;
    FcFontSet* set = FcFontSetCreate();
    // The index -1 asks for every face of a collection, not just the first.
    FcFreeTypeQueryAll(reinterpret_cast<const FcChar8*>(path.c_str()), -1, nullptr, nullptr, set);
    add_faces(db, set);
    FcFontSetDestroy(set);
  }
  return db;
}

// The name has to match exactly, case included. On equal keys the face earlier in db stays.
std::optional<uint32_t> query_family(const FontDb& db, std::string_view family) {
  const FontDbFace* best = nullptr;
  for (const FontDbFace& face : db.faces) {
    if (std::find(face.families.begin(), face.families.end(), family) == face.families.end()) continue;
    if (!best || match_key(face) < match_key(*best)) best = &face;
  }
  if (!best) return std::nullopt;
  return best->id;
}

// The wanted family is only a preference: if it is absent or cannot be loaded, the listed names
// are tried in order, and after them fontconfig's own choice for sans-serif.
std::optional<FontFace> find_system_font(std::optional<std::string_view> family) {
  const FontDb& db = system_font_db();
  std::vector<std::string_view> candidates;
  if (family) candidates.push_back(*family);
  for (std::string_view name : {"Apple SD Gothic Neo", "Malgun Gothic", "Noto Sans CJK KR", "Noto Sans KR",
                                "NanumGothic", "Pretendard", "Helvetica Neue", "Segoe UI", "DejaVu Sans"})
    candidates.push_back(name);
  for (std::string_view name : candidates)
    if (auto id = query_family(db, name))
      if (auto face = load_face_data(db.faces, *id)) return face;
  if (auto match = fontconfig_match("sans-serif")) return load_db_face(db, match->first, match->second);
  return std::nullopt;
}

std::optional<FontFace> load_face_data(const std::vector<FontDbFace>& faces, uint32_t id) {
  auto it = std::find_if(faces.begin(), faces.end(), [&](const FontDbFace& face) { return face.id == id; });
  if (it == faces.end()) return std::nullopt;
  const std::string family = it->families.empty() ? std::string() : it->families.front();
  const std::string key = family + "#" + std::to_string(it->index);
  FaceCache& cache = face_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.broken) return std::nullopt;
    if (auto found = cache.faces.find(key); found != cache.faces.end()) return found->second;
  }
  // Mapped outside the lock: two threads may map the same file, both mappings stay valid.
  auto bytes = map_file(it->path);
  if (!bytes) return std::nullopt;
  FontFace face{family, *bytes, it->index};
  std::lock_guard lock(cache.mutex);
  // Tested again, since another thread may have set it while the mutex was free. If two threads
  // load the same face, the later entry replaces the earlier one, and both returned copies stay
  // usable.
  if (cache.broken) return std::nullopt;
  try {
    cache.faces.insert_or_assign(key, face);
  } catch (...) {
    // A failed insertion may leave the map half-changed; trust it no more.
    cache.broken = true;
    return std::nullopt;
  }
  return face;
}

std::optional<FontFace> load_first_font_file(const std::vector<std::filesystem::path>& paths,
                                             std::optional<std::string_view> tag) {
  for (const auto& path : paths) {
    const FontDb db = font_db_from_files({path});
    if (db.faces.empty()) continue;
    // The lowest face index, as add_faces sorts. It is kept when no family name has the tag, so a
    // tag steers the choice within a file but never rejects the file.
    const FontDbFace* picked = &db.faces.front();
    if (tag) {
      for (const FontDbFace& face : db.faces)
        if (std::any_of(face.families.begin(), face.families.end(),
                        [&](const std::string& name) { return has_word(name, *tag); })) {
          picked = &face;
          break;
        }
    }
    // A file that cannot be loaded gives way to the next one.
    if (auto face = load_face_data(db.faces, picked->id)) return face;
  }
  return std::nullopt;
}

std::optional<FontFace> ui_fallback_font() {
  // An empty result is kept too, so a font installed later is not seen until the program starts
  // again.
  static const std::optional<FontFace> face = load_ui_fallback_font();
  return face;
}

std::optional<FontFace> sc_fallback_font() {
  // A collection can hold one face per region, told apart by a word such as SC in the family name;
  // the tag picks the right one.
  static const std::optional<FontFace> face = load_first_font_file(files_for_language("zh-cn"), "SC");
  return face;
}

std::optional<FontFace> tc_fallback_font() {
  static const std::optional<FontFace> face = load_first_font_file(files_for_language("zh-tw"), "TC");
  return face;
}

std::optional<FontFace> ja_fallback_font() {
  // Without a tag the first face of the file is taken.
  static const std::optional<FontFace> face = load_first_font_file(files_for_language("ja"), std::nullopt);
  return face;
}

} // namespace brennik_core
