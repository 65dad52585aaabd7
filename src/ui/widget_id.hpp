#pragma once
// The id of a clickable or hover-only region: what the views record with a hit region and what the
// controller acts on after a press and a release over the same id. A small value, copied freely.
//
// A kind byte says what the widget is and which payload it carries. Kinds 0 to 30 are command
// widgets (the kind byte is the command number); 31 to 60 are the other kinds. Only the payload
// fields of the kind take part in equality and in animation ids, so a stray value in an unused
// field never splits one widget into two.
#include <cstdint>
#include <string_view>

namespace kestrune::ui {

// Kind bytes with a name. Unnamed command numbers (9 to 12, 16, 17) and kind 37 are never
// recorded; kind 60 exists only with its 16-bit value.
enum class WidgetKind : std::uint8_t {
    // Commands.
    CopyReadings = 0,
    ShowInExplorer = 1,
    ShowFileInExplorer = 2,  // row
    AnalyseFileAgain = 3,    // row
    LocateFile = 4,          // row
    RemoveFile = 5,          // row
    ShowTable = 6,
    ExportCsvToDownloads = 7,
    RestoreStreamingMaster = 8,
    CloseSubview = 13,
    ClearCachedReadings = 14,
    CheckForUpdates = 15,
    OpenRestartDialog = 18,
    DialogConfirm = 19,
    DialogClose = 20,
    DialogBack = 21,
    OpenDocumentation = 22,
    ClearTextField = 23,  // sub = text field index
    OpenSettings = 24,
    OpenEditor = 25,
    PlayTestSong = 26,
    BuildEditor = 27,
    DownloadStemSplitter = 28,
    CancelStemSplitter = 29,
    RemoveStemSplitter = 30,
    // Other kinds.
    None = 31,
    WindowButton = 32,  // sub: 1 minimise, 2 maximise, 3 close
    ToggleFileList = 33,
    SetViewMode = 34,   // sub
    TopBarButton = 35,  // sub
    TextField = 36,     // sub = text field index (0 = search field)
    LinkButton = 38,    // sub
    ClearList = 39,
    SidebarRow = 40,  // row
    Splitter = 41,    // the sidebar's right edge
    ScrollBar = 42,   // sub = scroll area id
    DropWell = 43,
    RowPlay = 44,        // row
    WaveformScrub = 45,  // row
    ToggleClickOnBeats = 46,
    HearKey = 47,
    ToggleMatchLoudness = 48,
    PlayThroughMenu = 49,
    ReportTab = 50,  // sub
    SortMenu = 51,
    SetTempoFactor = 52,    // sub
    WheelSegment = 53,      // sub = Camelot number 1..12, ring = 1 for B (major), 0 for A
    SortColumn = 54,        // sub
    TableRow = 55,          // row
    SettingsToggle = 56,    // sub
    SettingsDropdown = 57,  // sub
    TagPlacement = 58,      // sub
    Inert = 59,             // takes hover and clicks, does nothing; carries tooltips
    // Earlier names of two kinds, kept for the code that uses them.
    SidebarSplitter = Splitter,
    CamelotWheelSegment = WheelSegment,
};

inline constexpr std::uint8_t kLastCommandKind = 30;
inline constexpr std::uint8_t kWideValueKind = 60;  // the kind whose payload is a 16-bit value
// The kind byte an App stores for "nothing pressed"; never recorded in a region.
inline constexpr std::uint8_t kNoPressedKind = 61;

// What a completed click (press and release over equal ids) on a kind asks for: kinds 0 to 30 are
// commands; 32 to 58 go to the click handler, except the kinds that act on the press alone and the
// hover-only wheel segment; 31 (None), 59 (Inert) and anything else do nothing.
enum class ClickRoute : std::uint8_t { none, run_command, handle_click };
ClickRoute click_route(std::uint8_t kind);

// The kinds whose press acts at once (focus and caret, selection, a drag): 36, 40, 41, 42, 45, 55.
// A completed click on them does nothing more.
bool acts_on_press(std::uint8_t kind);

// Which payload fields a kind carries.
enum class WidgetPayload : std::uint8_t { none, sub, row, sub_and_ring, wide };

struct WidgetId {
    std::uint8_t kind = static_cast<std::uint8_t>(WidgetKind::None);
    std::uint8_t sub = 0;    // sub-kind or index, where the kind has one
    std::uint8_t ring = 0;   // second byte, Camelot wheel segments only
    std::uint16_t wide = 0;  // 16-bit value, kind 60 only
    std::uint64_t row = 0;   // file id, per-file kinds only

    static constexpr WidgetId of(WidgetKind k) { return {.kind = static_cast<std::uint8_t>(k)}; }
    static constexpr WidgetId with_sub(WidgetKind k, std::uint8_t s) {
        return {.kind = static_cast<std::uint8_t>(k), .sub = s};
    }
    static constexpr WidgetId with_row(WidgetKind k, std::uint64_t r) {
        return {.kind = static_cast<std::uint8_t>(k), .row = r};
    }
    static constexpr WidgetId wheel_segment(std::uint8_t position, std::uint8_t ring_) {
        return {.kind = static_cast<std::uint8_t>(WidgetKind::WheelSegment), .sub = position, .ring = ring_};
    }
    static constexpr WidgetId none() { return of(WidgetKind::None); }

    constexpr bool is(WidgetKind k) const { return kind == static_cast<std::uint8_t>(k); }
    constexpr bool is_command() const { return kind <= kLastCommandKind; }
};

WidgetPayload widget_payload(std::uint8_t kind);

// Same kind and the same payload fields of that kind.
bool widget_id_eq(const WidgetId& a, const WidgetId& b);
inline bool operator==(const WidgetId& a, const WidgetId& b) { return widget_id_eq(a, b); }

// The animation id of a named motion of one widget: SipHash-1-3 with zero keys over the name's
// UTF-8 bytes, the byte 0xFF, the kind's declaration index (0 for kind 31 up to 29 for kind 60, 6
// for every command) as 8 bytes little-endian, then the payload: a command's number as 8 bytes and
// its row id or sub-kind as 8 bytes; an enumerated sub-kind as 8 bytes (kinds 32, 34, 35, 36, 38,
// 42, 54, 56, 57); a plain byte as 1 byte (50, 52, 58); the wheel's pair as two bytes; the 16-bit
// value as 2 bytes; a row id as 8 bytes. Ids never leave the process.
std::uint64_t widget_anim_id(std::string_view name, const WidgetId& id);

}  // namespace kestrune::ui
