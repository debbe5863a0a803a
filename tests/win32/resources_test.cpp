// The resources linked into kavrix-update.exe, read back from the program
// file itself: the string table against the catalogue, the Chinese texts'
// UTF-16, the dialog templates' controls, the images, the icon and the
// manifest.
#include "ui/win32/win32_api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/dialog_layout.h"
#include "text/lang.h"
#include "ui/prompt_dlg.h"
#include "ui/win32/text_win32.h"

namespace kavrix::win32 {
namespace {

// Wine takes a Unix path with a drive letter that maps the root.
std::wstring ProgramPath() { return L"Z:" + Widen(KAVRIX_UPDATE_EXE); }

// One mapping of the program serves every test here, so a test may read through s_module but must
// not free it.
class ProgramResources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Mapped as data, the program's entry point never runs and its imports are not resolved. The
    // handle is good for resource calls only, not for GetProcAddress.
    s_module = LoadLibraryExW(ProgramPath().c_str(), nullptr,
                              LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  }
  static void TearDownTestSuite() {
    // Runs even when the load failed, hence the null check.
    if (s_module != nullptr) FreeLibrary(s_module);
    s_module = nullptr;
  }
  // The suite setup only stores the handle. A failed load is reported here, and the fatal
  // assertion keeps the test body from using a null module.
  void SetUp() override { ASSERT_NE(s_module, nullptr) << "cannot load " << KAVRIX_UPDATE_EXE; }

  // The bytes of a resource, empty when there is none.
  static std::vector<std::uint8_t> Bytes(LPCWSTR type, LPCWSTR name) {
    // FindResourceW takes the name before the type, the reverse of this helper's own parameters.
    HRSRC info = FindResourceW(s_module, name, type);
    if (info == nullptr) return {};
    HGLOBAL handle = LoadResource(s_module, info);
    const auto* data = static_cast<const std::uint8_t*>(LockResource(handle));
    if (data == nullptr) return {};
    // Copies the bytes out, so the result does not point into the mapped module.
    return {data, data + SizeofResource(s_module, info)};
  }

  static inline HMODULE s_module = nullptr;
};

TEST_F(ProgramResources, StringTableHoldsEveryCatalogueTextAtItsId) {
  // The built-in catalogue table (no string source is set in this test) is
  // generated from the same strings.json as the resource script.
  int inTable = 0;
  int inResources = 0;
  // The range may have gaps: an id that is empty on both sides compares equal and adds to neither
  // count.
  for (int id = LANG_BASE_CHINESE; id < LANG_BASE_JAPANESE + 1000; ++id) {
    const std::string expected = LoadStringById(id);
    const std::string loaded = LoadResourceText(s_module, id);
    EXPECT_EQ(loaded, expected) << "string " << id;
    inTable += expected.empty() ? 0 : 1;
    inResources += loaded.empty() ? 0 : 1;
  }
  EXPECT_EQ(inResources, inTable);
  // The floor keeps the test from passing when both sources are empty throughout, which the
  // comparisons above would accept.
  EXPECT_GE(inResources, 62);
}

TEST_F(ProgramResources, ChineseTextsAreUtf16NotTheAnsiCodePage) {
  // What LoadStringW hands out for 3017 and 3025, unit by unit: a script
  // compiled without -c 65001 would hold one unit per UTF-8 byte here.
  const wchar_t* text = nullptr;
  // With a buffer size of 0, LoadStringW stores a pointer to the resource's own characters in text
  // and returns their count. Those characters are not null-terminated, so the string must be built
  // from pointer and length.
  int length = LoadStringW(s_module, 3017, reinterpret_cast<LPWSTR>(&text), 0);
  const std::wstring openError(text, static_cast<std::size_t>(length));
  // Fourteen units, one per character. Each of these characters takes three bytes in UTF-8, so a
  // script misread byte by byte would give 42.
  EXPECT_EQ(openError, L"\x6253\x5f00\x6587\x4ef6\x5931\x8d25\xff0c\x8bf7\x68c0\x67e5\x8be5\x6587\x4ef6\xff01");
  length = LoadStringW(s_module, 3025, reinterpret_cast<LPWSTR>(&text), 0);
  EXPECT_EQ(std::wstring(text, static_cast<std::size_t>(length)), L"\x5347\x7ea7\x56fa\x4ef6\x7248\x672c: V%.02f");
  // Every catalogue resource is tagged Chinese (Simplified, PRC).
  const WORD zhCn = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
  // Strings are stored in blocks of 16, numbered from 1. Id 3017 gives 3017 / 16 + 1 = 189, and
  // 4016 in the next check gives 252.
  EXPECT_NE(FindResourceExW(s_module, RT_STRING, MAKEINTRESOURCEW(3017 / 16 + 1), zhCn), nullptr);
  EXPECT_NE(FindResourceExW(s_module, RT_STRING, MAKEINTRESOURCEW(4016 / 16 + 1), zhCn), nullptr);
  EXPECT_NE(FindResourceExW(s_module, RT_DIALOG, MAKEINTRESOURCEW(IDD_UPDATE_DIALOG), zhCn), nullptr);
}

// --- dialog templates (DLGTEMPLATEEX) ---

struct Control {
  int id = 0;
  std::wstring windowClass;  // predefined classes by name
  std::wstring text;
  DWORD style = 0;
  DWORD exStyle = 0;
  // In dialog units as the template stores them, not pixels.
  DialogRect rect;
};

// The font fields keep these defaults when the template has no DS_SETFONT, because the parser then
// reads none of them.
struct Template {
  DWORD style = 0;
  DWORD exStyle = 0;
  DialogRect rect;
  std::wstring title;
  int pointSize = 0;
  int weight = 0;
  int italic = 0;
  int charset = 0;
  std::wstring face;
  std::vector<Control> controls;
};

// A forward cursor over the bytes with a sticky failure flag. A read that would pass the end
// yields 0 and clears the flag for good, so a caller can read a whole structure and ask Ok() once.
// It keeps a reference, so the vector must outlive it.
class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& bytes) : m_bytes(bytes) {}
  bool Ok() const { return m_ok; }
  std::uint16_t U16() {
    std::uint16_t v = 0;
    Take(&v, 2);
    return v;
  }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    Take(&v, 4);
    return v;
  }
  std::uint8_t U8() {
    std::uint8_t v = 0;
    Take(&v, 1);
    return v;
  }
  std::wstring Text() {
    std::wstring s;
    // A failed read also returns 0, so a string without its terminator ends the loop instead of
    // running on.
    for (std::uint16_t c = U16(); m_ok && c != 0; c = U16()) s.push_back(static_cast<wchar_t>(c));
    return s;
  }
  // A name or an ordinal (0xFFFF then a number), as "#number".
  std::wstring NameOrOrdinal() {
    // The first word decides the form: 0 is an empty field, 0xFFFF announces a number, and
    // anything else is already the first character. The words 0xFFFF, 0x0080 come back as "#128".
    const std::uint16_t first = U16();
    if (first == 0xFFFF) return L"#" + std::to_wstring(U16());
    if (first == 0) return {};
    std::wstring s(1, static_cast<wchar_t>(first));
    return s + Text();
  }
  // Rounds the offset from the start of the resource up to a multiple of 4: 26 becomes 28, and 28
  // stays.
  void AlignTo4() { m_pos = (m_pos + 3) & ~std::size_t{3}; }
  void Skip(std::size_t n) { m_pos += n; }

 private:
  void Take(void* out, std::size_t n) {
    // All or nothing: on failure the output is untouched, so the callers' zero is what they
    // return.
    if (m_pos + n > m_bytes.size()) {
      m_ok = false;
      return;
    }
    std::memcpy(out, m_bytes.data() + m_pos, n);
    m_pos += n;
  }
  const std::vector<std::uint8_t>& m_bytes;
  std::size_t m_pos = 0;
  bool m_ok = true;
};

// Turns the predefined ordinals for button and static into names. Other classes are lowercased,
// since Windows compares class names without case; an ordinal not listed here stays as "#number".
std::wstring ClassName(const std::wstring& raw) {
  if (raw == L"#128") return L"button";
  if (raw == L"#130") return L"static";
  std::wstring lower = raw;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
  return lower;
}

// Reads the fields strictly in their stored order, so no read can be dropped even where its value
// is unused. Gives nullopt for truncated data, another template format, a menu or a custom window
// class.
std::optional<Template> ParseTemplate(const std::vector<std::uint8_t>& bytes) {
  Reader r(bytes);
  Template t;
  if (r.U16() != 1 || r.U16() != 0xFFFF) return std::nullopt;  // DLGTEMPLATEEX only
  r.U32();                                                       // help ID
  // The extended style comes before the style in this format, the reverse of the classic
  // DLGTEMPLATE.
  t.exStyle = r.U32();
  t.style = r.U32();
  const int count = r.U16();
  // Coordinates are signed 16-bit values: without the cast 0xFFFF would read as 65535 instead of
  // -1.
  t.rect.x = static_cast<std::int16_t>(r.U16());
  t.rect.y = static_cast<std::int16_t>(r.U16());
  t.rect.width = static_cast<std::int16_t>(r.U16());
  t.rect.height = static_cast<std::int16_t>(r.U16());
  if (!r.NameOrOrdinal().empty()) return std::nullopt;  // no menu
  if (!r.NameOrOrdinal().empty()) return std::nullopt;  // the standard dialog class
  t.title = r.Text();
  // The font block exists only with this style bit. Reading it regardless would consume the first
  // control's bytes.
  if (t.style & DS_SETFONT) {
    t.pointSize = r.U16();
    t.weight = r.U16();
    t.italic = r.U8();
    t.charset = r.U8();
    t.face = r.Text();
  }
  for (int i = 0; i < count && r.Ok(); ++i) {
    // Each control starts on a 4-byte boundary, while the strings and creation data before it can
    // end on any word.
    r.AlignTo4();
    Control c;
    r.U32();  // help ID
    c.exStyle = r.U32();
    c.style = r.U32();
    c.rect.x = static_cast<std::int16_t>(r.U16());
    c.rect.y = static_cast<std::int16_t>(r.U16());
    c.rect.width = static_cast<std::int16_t>(r.U16());
    c.rect.height = static_cast<std::int16_t>(r.U16());
    // The id is 32 bits wide here; the classic format has 16.
    c.id = static_cast<int>(r.U32());
    c.windowClass = ClassName(r.NameOrOrdinal());
    c.text = r.NameOrOrdinal();
    // The word read counts the bytes that follow it, so 0 skips nothing.
    r.Skip(r.U16());  // creation data
    t.controls.push_back(c);
  }
  // One check covers every read above; a partly filled template is discarded.
  if (!r.Ok()) return std::nullopt;
  return t;
}

constexpr wchar_t kSimSun[] = L"\x5b8b\x4f53";  // 宋体

TEST_F(ProgramResources, MainWindowTemplate) {
  const std::optional<Template> t = ParseTemplate(Bytes(RT_DIALOG, MAKEINTRESOURCEW(IDD_UPDATE_DIALOG)));
  ASSERT_TRUE(t.has_value());
  // Compares the whole style, so an extra bit fails as surely as a missing one.
  EXPECT_EQ(t->style, static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT));
  EXPECT_EQ(t->exStyle, static_cast<DWORD>(WS_EX_APPWINDOW));
  EXPECT_EQ(t->rect, (DialogRect{0, 0, 251, 162}));
  EXPECT_EQ(t->title, L"");
  EXPECT_EQ(t->pointSize, 9);
  EXPECT_EQ(t->face, kSimSun);
  EXPECT_EQ(t->weight, 0);
  EXPECT_EQ(t->italic, 0);
  EXPECT_EQ(t->charset, DEFAULT_CHARSET);

  const DWORD base = WS_CHILD | WS_VISIBLE;
  // In template order, which is also the order of creation and of tabbing; the loop below compares
  // by index, so a reordering fails.
  const Control expected[] = {
      {IDC_VERSION_TEXT, L"static", L"", base | WS_GROUP | SS_CENTER, 0, DLG_VERSION_TEXT},
      {IDC_GUIDE_TEXT, L"static", L"\x4f7f\x7528\x8bf4\x660e", base | WS_GROUP | SS_LEFT, 0, DLG_GUIDE_TEXT},
      {IDC_PROGRESS, L"msctls_progress32", L"", base | WS_BORDER, 0, DLG_PROGRESS},
      {IDC_USB_UPDATE, L"button", L"USB_Update", base | WS_DISABLED | WS_TABSTOP | BS_PUSHBUTTON, 0,
       DLG_USB_UPDATE},
  };
  // Fatal, because the loop indexes the parsed controls by the expected count.
  ASSERT_EQ(t->controls.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE("control " + std::to_string(expected[i].id));
    EXPECT_EQ(t->controls[i].id, expected[i].id);
    EXPECT_EQ(t->controls[i].windowClass, expected[i].windowClass);
    EXPECT_EQ(t->controls[i].text, expected[i].text);
    EXPECT_EQ(t->controls[i].style, expected[i].style);
    EXPECT_EQ(t->controls[i].exStyle, 0u);
    EXPECT_EQ(t->controls[i].rect, expected[i].rect);
  }
}

TEST_F(ProgramResources, PromptTemplateIsABorderlessFaceWithTheMessageOnly) {
  const std::optional<Template> t = ParseTemplate(Bytes(RT_DIALOG, MAKEINTRESOURCEW(IDD_PROMPT)));
  ASSERT_TRUE(t.has_value());
  // No caption or frame: the client area is the whole 300 x 127 window.
  EXPECT_EQ(t->style & (WS_CAPTION | WS_THICKFRAME | WS_BORDER | DS_MODALFRAME), 0u);
  EXPECT_TRUE(t->style & WS_POPUP);
  EXPECT_EQ(t->face, kSimSun);
  EXPECT_EQ(t->pointSize, 9);
  ASSERT_EQ(t->controls.size(), 1u);
  EXPECT_EQ(t->controls[0].id, IDC_PROMPT_TEXT);
  EXPECT_EQ(t->controls[0].windowClass, L"static");
  // Without SS_NOTIFY a press on the message reaches the face (the drag).
  EXPECT_EQ(t->controls[0].style & SS_NOTIFY, 0u);
  // An ampersand in a message is then shown as it is, not turned into an underline.
  EXPECT_TRUE(t->controls[0].style & SS_NOPREFIX);
}

TEST_F(ProgramResources, ImagesAreUncompressed24BitOfTheirSizes) {
  struct Image {
    unsigned id;
    int width;
    int height;
  };
  const Image images[] = {{GetLangBitmapId(IDB_OK), 70, 22},
                          {GetLangBitmapId(IDB_OK_HOVER), 70, 22},
                          {GetLangBitmapId(IDB_CANCEL), 70, 22},
                          {GetLangBitmapId(IDB_CANCEL_HOVER), 70, 22},
                          {IDB_PROMPT_BG, 300, 127}};
  for (const Image& image : images) {
    SCOPED_TRACE("bitmap " + std::to_string(image.id));
    const std::vector<std::uint8_t> bytes = Bytes(RT_BITMAP, MAKEINTRESOURCEW(image.id));
    ASSERT_GE(bytes.size(), sizeof(BITMAPINFOHEADER));
    // A bitmap resource has no file header; its bytes begin directly with the info header.
    BITMAPINFOHEADER header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_EQ(header.biWidth, image.width);
    // A positive height also means that the rows are stored bottom-up.
    EXPECT_EQ(header.biHeight, image.height);
    EXPECT_EQ(header.biBitCount, 24);
    EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB));
  }
}

TEST_F(ProgramResources, IconIsOne32PixelImageWithAlpha) {
  const std::vector<std::uint8_t> group = Bytes(RT_GROUP_ICON, MAKEINTRESOURCEW(IDI_APP_ICON));
  // GRPICONDIR: reserved, type 1, count; then 14-byte entries.
  ASSERT_EQ(group.size(), 6u + 14u);
  // Words are little-endian: the bytes 1, 0 give 1 | (0 << 8) = 1. The single entry starts at
  // offset 6, which puts its bit count at 6 + 6 = 12.
  EXPECT_EQ(group[2] | (group[3] << 8), 1);
  EXPECT_EQ(group[4] | (group[5] << 8), 1);
  EXPECT_EQ(group[6], 32);                        // width
  EXPECT_EQ(group[7], 32);                        // height
  EXPECT_EQ(group[12] | (group[13] << 8), 32);    // bits per pixel
  // The group only describes the image; loading it shows that the image it refers to is there too.
  EXPECT_NE(LoadIconW(s_module, MAKEINTRESOURCEW(IDI_APP_ICON)), nullptr);
}

TEST_F(ProgramResources, ManifestAsksForNoElevationDeclaresDpiAwareAndKeepsClassicControls) {
  // Id 1 is where Windows looks for the manifest of a program when it starts it.
  const std::vector<std::uint8_t> bytes = Bytes(RT_MANIFEST, MAKEINTRESOURCEW(1));
  ASSERT_FALSE(bytes.empty());
  const std::string manifest(bytes.begin(), bytes.end());
  EXPECT_NE(manifest.find(R"(level="asInvoker")"), std::string::npos);
  EXPECT_NE(manifest.find(R"(uiAccess="false")"), std::string::npos);
  EXPECT_NE(manifest.find(">true</dpiAware>"), std::string::npos);
  // Without a dependency on version 6 of the common controls, the process gets the older, unthemed
  // ones.
  EXPECT_EQ(manifest.find("Common-Controls"), std::string::npos);
}

}  // namespace
}  // namespace kavrix::win32
