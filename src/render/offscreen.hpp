#pragma once
// Off-screen rendering: a draw list drawn into an image and written as a PNG file (snapshot mode).
#include <cstdint>
#include <filesystem>
#include <span>

#include "render/renderer.hpp"
#include "ui/draw_list.hpp"

namespace kestrune::render {

// The pixel size of `width` x `height` DIPs at the renderer's DPI: each side width x dpi / 96
// rounded half away from zero, negative and NaN giving 0, beyond 32 bits the largest u32.
PixelSize pixel_size_for(const Renderer& renderer, float width, float height);

// Draws `commands` over `clear` into an image of pixel_size_for(width, height) and writes it to
// `path` as a PNG (8-bit RGBA; pixels never drawn keep the clear colour's alpha). A zero side,
// an image beyond cairo's limits and a failed write are errors; a failed write leaves any
// earlier file at `path` untouched and no partial file behind.
RenderResult<Done> render_to_png(Renderer& renderer, std::span<const ui::DrawCommand> commands,
                                 ui::Rgba clear, float width, float height,
                                 const std::filesystem::path& path);

// Writes `height` rows of `width` pixels, `stride` bytes apart, as a PNG file. The pixels are in
// cairo's ARGB32 layout: 32-bit words 0xAARRGGBB, premultiplied (bytes B, G, R, A on this
// little-endian machine). The file is written next to `path` under a temporary name ending in
// ".tmp" and the process id, then renamed over `path`.
RenderResult<Done> write_png_file(const std::filesystem::path& path, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t stride,
                                  std::span<const std::uint8_t> pixels);

}  // namespace kestrune::render
