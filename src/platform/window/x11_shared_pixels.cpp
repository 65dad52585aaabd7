// The window's pixels in X11 shared memory.
#include "platform/window/x11_shared_pixels.hpp"

#include <SDL_syswm.h>

#include <algorithm>
#include <bit>

#if defined(SDL_VIDEO_DRIVER_X11)
#include <sys/ipc.h>
#include <sys/shm.h>

// Last: Xlib's macros (None, Status, Bool) must not reach other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#endif

namespace kestrune::platform {

#if defined(SDL_VIDEO_DRIVER_X11)

namespace {

// Set by the handler while a segment is attached: the server refused it.
thread_local bool t_attach_failed = false;

int note_attach_failure(Display*, XErrorEvent*) {
    t_attach_failed = true;
    return 0;
}

class SharedPixels final : public render::WindowPixels {
   public:
    SharedPixels(Display* display, ::Window window, Visual* visual, int depth)
        : display_(display), window_(window), visual_(visual), depth_(depth) {
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        // Without it the server forgets the whole window at every change of size and the next
        // frame must put all of it (33 MB at 4K for each step of a drag of its corner); with it the
        // window keeps its pixels at the top left and only what the frame drew or moved is put.
        XSetWindowAttributes attributes{};
        attributes.bit_gravity = NorthWestGravity;
        XChangeWindowAttributes(display_, window_, CWBitGravity, &attributes);
    }
    ~SharedPixels() override {
        release();
        if (gc_ != nullptr) XFreeGC(display_, gc_);
    }
    SharedPixels(const SharedPixels&) = delete;
    SharedPixels& operator=(const SharedPixels&) = delete;

    unsigned char* reserve(render::PixelSize size, int& stride) override {
        const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
        if (image_ == nullptr || w > image_->width || h > image_->height) {
            // A new segment holds at least the screen, so that growing the window up to it keeps
            // this one.
            const Screen* screen = DefaultScreenOfDisplay(display_);
            if (!make(std::max(w, WidthOfScreen(screen)), std::max(h, HeightOfScreen(screen)))) return nullptr;
        }
        stride = image_->bytes_per_line;
        return reinterpret_cast<unsigned char*>(image_->data);
    }

    bool keeps_pixels_on_resize() const override { return true; }

    bool put(std::span<const render::DeviceRect> rects) override {
        if (image_ == nullptr) return false;
        for (const render::DeviceRect& r : rects)
            XShmPutImage(display_, window_, gc_, image_, r.x, r.y, r.x, r.y, static_cast<unsigned>(r.w),
                         static_cast<unsigned>(r.h), False);
        // The next frame draws into the same memory: the server must have read it first.
        XSync(display_, False);
        return true;
    }

   private:
    bool make(int w, int h) {
        release();
        image_ = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &info_,
                                 static_cast<unsigned>(w), static_cast<unsigned>(h));
        if (image_ == nullptr) return false;
        if (image_->bits_per_pixel != 32 || image_->bytes_per_line != w * 4) {
            release();
            return false;
        }
        info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(h),
                             IPC_CREAT | 0600);
        if (info_.shmid < 0) {
            release();
            return false;
        }
        info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
            info_.shmaddr = image_->data = nullptr;
            shmctl(info_.shmid, IPC_RMID, nullptr);
            info_.shmid = -1;
            release();
            return false;
        }
        info_.readOnly = False;
        XSync(display_, False);
        t_attach_failed = false;
        const auto previous = XSetErrorHandler(note_attach_failure);
        const bool attached = XShmAttach(display_, &info_) != 0;
        XSync(display_, False);
        XSetErrorHandler(previous);
        // Gone as soon as both sides have let go of it, also if the program ends abruptly.
        shmctl(info_.shmid, IPC_RMID, nullptr);
        attached_ = attached && !t_attach_failed;
        if (!attached_) {
            release();
            return false;
        }
        return true;
    }

    void release() {
        if (attached_) {
            XShmDetach(display_, &info_);
            XSync(display_, False);
            attached_ = false;
        }
        if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
        info_.shmaddr = nullptr;
        if (image_ != nullptr) {
            image_->data = nullptr;  // shared memory, not Xlib's to free
            XDestroyImage(image_);
            image_ = nullptr;
        }
    }

    Display* display_;
    ::Window window_;
    Visual* visual_;
    int depth_;
    GC gc_ = nullptr;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_{};
    bool attached_ = false;
};

}  // namespace

std::unique_ptr<render::WindowPixels> make_x11_shared_pixels(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11)
        return nullptr;
    Display* display = info.info.x11.display;
    const ::Window xwindow = info.info.x11.window;
    if (XShmQueryExtension(display) == False) return nullptr;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, xwindow, &attributes) == 0 || attributes.visual == nullptr) return nullptr;
    const Visual* v = attributes.visual;
    // cairo's ARGB32 words as they are: red, green and blue in the low three bytes, host order.
    const bool host_order = (ImageByteOrder(display) == LSBFirst) == (std::endian::native == std::endian::little);
    if (attributes.depth != 24 || v->red_mask != 0xff0000 || v->green_mask != 0xff00 || v->blue_mask != 0xff ||
        !host_order)
        return nullptr;
    return std::make_unique<SharedPixels>(display, xwindow, attributes.visual, attributes.depth);
}

#else

std::unique_ptr<render::WindowPixels> make_x11_shared_pixels(SDL_Window*) { return nullptr; }

#endif

}  // namespace kestrune::platform
