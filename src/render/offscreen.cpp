// Drawing a draw list into an image and writing it as a PNG file.
#include "render/offscreen.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

#include "base/numeric.hpp"

namespace kestrune::render {

namespace {

// Puts the path in double quotes for error messages; quotes inside the path are left as they are.
std::string describe(const std::filesystem::path& path) {
    std::string text(1, '"');
    text += path.string();
    text += '"';
    return text;
}

// Carries the descriptor into cairo's write callback and brings back the errno of a failed write,
// which cairo's status alone does not tell.
struct FileSink {
    int fd = -1;
    int error = 0;  // errno of the first failed write
};

// Loops because write may accept fewer bytes than asked. An interrupted call is retried; any other
// error is recorded in the sink and stops the encoding with a write error.
cairo_status_t write_to_fd(void* closure, const unsigned char* data, unsigned int length) {
    auto* sink = static_cast<FileSink*>(closure);
    while (length > 0) {
        const ssize_t n = ::write(sink->fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            sink->error = errno;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        data += n;
        length -= static_cast<unsigned int>(n);
    }
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

PixelSize pixel_size_for(const Renderer& renderer, float width, float height) {
    // Each side is dips × dpi / 96, rounded, then clamped by saturating_u32; for example 100 DIPs
    // at 144 dpi gives 150 pixels.
    auto side = [&renderer](float dips) { return saturating_u32(std::round(dips * renderer.dpi / 96.0f)); };
    return {side(width), side(height)};
}

RenderResult<Done> write_png_file(const std::filesystem::path& path, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t stride,
                                  std::span<const std::uint8_t> pixels) {
    // 32767 is cairo's largest image side, and it keeps the later casts to int exact.
    if (width == 0 || height == 0 || width > 32767 || height > 32767)
        return Err{RenderError{"can't write an image of " + std::to_string(width) + " x " +
                               std::to_string(height) + " pixels"}};
    const int min_stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(width));
    // The stride must reach cairo's minimum for this width (400 bytes for 100 pixels), be whole
    // 32-bit words and stay under 1 GiB. The 1 GiB cap keeps the int cast exact. The span must
    // cover every row, and the product is taken in 64 bits so it cannot wrap.
    if (stride < static_cast<std::uint32_t>(min_stride) || stride % 4 != 0 || stride > (1u << 30) ||
        pixels.size() < static_cast<std::uint64_t>(stride) * height)
        return Err{RenderError{"the image rows don't match their size"}};

    // cairo only reads the pixels while encoding; the const_cast never leads to a write.
    SurfacePtr image(cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(pixels.data()),
                                                         CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                         static_cast<int>(height), static_cast<int>(stride)));
    if (const cairo_status_t status = cairo_surface_status(image.get()); status != CAIRO_STATUS_SUCCESS)
        return Err{RenderError{std::string("can't encode the image: ") + cairo_status_to_string(status)}};

    std::filesystem::path temporary = path;
    // The temporary name replaces the extension, so "shot.png" becomes "shot.tmp" followed by the
    // process id. It sits in the same directory, which lets the rename replace the file in one
    // step.
    temporary.replace_extension(".tmp" + std::to_string(::getpid()));
    FileSink sink;
    sink.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (sink.fd < 0) return Err{RenderError{"can't write " + describe(path) + ": " + std::strerror(errno)}};

    const cairo_status_t status = cairo_surface_write_to_png_stream(image.get(), write_to_fd, &sink);
    int error = sink.error;
    // Close can report a write the file system deferred, so its failure counts only when encoding
    // succeeded; after a failed encoding the descriptor is just closed.
    if (status == CAIRO_STATUS_SUCCESS && ::close(sink.fd) != 0)
        error = errno;
    else if (status != CAIRO_STATUS_SUCCESS)
        ::close(sink.fd);
    if (status != CAIRO_STATUS_SUCCESS || error != 0) {
        ::unlink(temporary.c_str());
        // An errno from write or close is preferred to cairo's status because it says why the
        // write failed.
        const std::string why = error != 0 ? std::strerror(error) : cairo_status_to_string(status);
        return Err{RenderError{"can't write " + describe(path) + ": " + why}};
    }
    // Any earlier file at `path` is replaced only here, after the new one is complete; on failure
    // the temporary file is removed and the old file stays.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int rename_error = errno;
        ::unlink(temporary.c_str());
        return Err{RenderError{"can't write " + describe(path) + ": " + std::strerror(rename_error)}};
    }
    return Done{};
}

RenderResult<Done> render_to_png(Renderer& renderer, std::span<const ui::DrawCommand> commands,
                                 ui::Rgba clear, float width, float height,
                                 const std::filesystem::path& path) {
    auto target = create_target(renderer, pixel_size_for(renderer, width, height));
    if (!target) return Err{target.error()};
    cairo_surface_t* surface = target->get();
    if (auto drawn = draw_frame(renderer, surface, commands, clear); !drawn) return Err{drawn.error()};
    // Size and stride are read back from the surface rather than recomputed, so they match the
    // memory the draw went into.
    const auto width_px = static_cast<std::uint32_t>(cairo_image_surface_get_width(surface));
    const auto height_px = static_cast<std::uint32_t>(cairo_image_surface_get_height(surface));
    const auto stride = static_cast<std::uint32_t>(cairo_image_surface_get_stride(surface));
    const std::span<const std::uint8_t> pixels(cairo_image_surface_get_data(surface),
                                               static_cast<std::size_t>(stride) * height_px);
    return write_png_file(path, width_px, height_px, stride, pixels);
}

}  // namespace kestrune::render
