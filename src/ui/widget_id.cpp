// Widget ids: what each kind carries, equality, click routing and animation ids.
#include "ui/widget_id.hpp"

#include "ui/animation.hpp"

namespace kestrune::ui {

namespace {

// Subtracted from a non-command kind to give its declaration index: kind 31 gives 0, kind 45 gives
// 14, kind 60 gives 29.
constexpr std::uint8_t kFirstOtherKind = 31;
// Where every command sits among the declared kinds: byte 37 is its slot, never used as a byte.
constexpr std::uint64_t kCommandDeclarationIndex = 6;

// Sub-kinds that are enumerations hash as 8-byte numbers; the others are plain bytes.
constexpr bool sub_is_enumeration(std::uint8_t kind) {
    // Decides only how wide the sub byte is hashed, not whether it is hashed: the kinds listed
    // here, command 23 among them, write it as 8 bytes, and every other kind with a sub writes one
    // byte.
    switch (static_cast<WidgetKind>(kind)) {
        case WidgetKind::WindowButton:
        case WidgetKind::SetViewMode:
        case WidgetKind::TopBarButton:
        case WidgetKind::TextField:
        case WidgetKind::LinkButton:
        case WidgetKind::ScrollBar:
        case WidgetKind::SortColumn:
        case WidgetKind::SettingsToggle:
        case WidgetKind::SettingsDropdown:
        case WidgetKind::ClearTextField: return true;
        default: return false;
    }
}

}  // namespace

WidgetPayload widget_payload(std::uint8_t kind) {
    // Kind 60 is tested first because WidgetKind names no enumerator 60, so the switch below would
    // send it to the default and leave its 16-bit value out of equality and hashing.
    if (kind == kWideValueKind) return WidgetPayload::wide;
    switch (static_cast<WidgetKind>(kind)) {
        case WidgetKind::ShowFileInExplorer:
        case WidgetKind::AnalyseFileAgain:
        case WidgetKind::LocateFile:
        case WidgetKind::RemoveFile:
        case WidgetKind::SidebarRow:
        case WidgetKind::RowPlay:
        case WidgetKind::WaveformScrub:
        case WidgetKind::TableRow: return WidgetPayload::row;
        case WidgetKind::ClearTextField:
        case WidgetKind::WindowButton:
        case WidgetKind::SetViewMode:
        case WidgetKind::TopBarButton:
        case WidgetKind::TextField:
        case WidgetKind::LinkButton:
        case WidgetKind::ScrollBar:
        case WidgetKind::ReportTab:
        case WidgetKind::SetTempoFactor:
        case WidgetKind::SortColumn:
        case WidgetKind::SettingsToggle:
        case WidgetKind::SettingsDropdown:
        case WidgetKind::TagPlacement: return WidgetPayload::sub;
        case WidgetKind::WheelSegment: return WidgetPayload::sub_and_ring;
        default: return WidgetPayload::none;
    }
}

bool widget_id_eq(const WidgetId& a, const WidgetId& b) {
    // Different kinds never compare equal, even when their fields match; after that only the
    // fields the kind carries are compared, so two ids of kind 33 with different stray sub bytes
    // are equal.
    if (a.kind != b.kind) return false;
    switch (widget_payload(a.kind)) {
        case WidgetPayload::none: return true;
        case WidgetPayload::sub: return a.sub == b.sub;
        case WidgetPayload::row: return a.row == b.row;
        case WidgetPayload::sub_and_ring: return a.sub == b.sub && a.ring == b.ring;
        case WidgetPayload::wide: return a.wide == b.wide;
    }
    return true;
}

bool acts_on_press(std::uint8_t kind) {
    switch (static_cast<WidgetKind>(kind)) {
        case WidgetKind::TextField:
        case WidgetKind::SidebarRow:
        case WidgetKind::Splitter:
        case WidgetKind::ScrollBar:
        case WidgetKind::WaveformScrub:
        case WidgetKind::TableRow: return true;
        default: return false;
    }
}

ClickRoute click_route(std::uint8_t kind) {
    // Tested in order: a command kind wins before any range test; then anything outside 32 to 58
    // (31, 59, 60, 61 and up) gives none; then press-acting kinds and the wheel segment give none.
    // Kind 44 reaches handle_click, kind 36 returns none.
    if (kind <= kLastCommandKind) return ClickRoute::run_command;
    if (kind < static_cast<std::uint8_t>(WidgetKind::WindowButton) ||
        kind > static_cast<std::uint8_t>(WidgetKind::TagPlacement))
        return ClickRoute::none;
    if (acts_on_press(kind) || kind == static_cast<std::uint8_t>(WidgetKind::WheelSegment))
        return ClickRoute::none;
    return ClickRoute::handle_click;
}

std::uint64_t widget_anim_id(std::string_view name, const WidgetId& id) {
    return anim_id_with(name, [&id](SipHasher13& h) {
        // Commands all share index 6 and are told apart by the kind byte written after it; other
        // kinds are told apart by their index alone.
        if (id.is_command()) {
            h.write_u64(kCommandDeclarationIndex);
            h.write_u64(id.kind);
        } else {
            h.write_u64(static_cast<std::uint64_t>(id.kind - kFirstOtherKind));
        }
        switch (widget_payload(id.kind)) {
            case WidgetPayload::none: break;
            case WidgetPayload::sub:
                // The same sub value hashes differently by kind: sub 2 of kind 34 writes 8 bytes,
                // sub 2 of kind 50 writes one.
                if (sub_is_enumeration(id.kind))
                    h.write_u64(id.sub);
                else
                    h.write_u8(id.sub);
                break;
            case WidgetPayload::row: h.write_u64(id.row); break;
            case WidgetPayload::sub_and_ring:
                h.write_u8(id.sub);
                h.write_u8(id.ring);
                break;
            case WidgetPayload::wide:  // little-endian
                h.write_u8(static_cast<std::uint8_t>(id.wide & 0xff));
                h.write_u8(static_cast<std::uint8_t>(id.wide >> 8));
                break;
        }
    });
}

}  // namespace kestrune::ui
