// The list's text styles laid out ahead, on a thread of their own.
#include "platform/start/list_fonts_ahead.hpp"

#include <pthread.h>

#include "platform/start/platform_hooks_linux.hpp"
#include "render/text_measurer.hpp"
#include "views/list_text_styles.hpp"

namespace kestrune::platform {

void lay_out_list_styles_ahead(render::TextMeasurer& measurer) {
    measurer.lay_out_ahead(views::list_text_styles(), [] {
        pthread_setname_np(pthread_self(), "kestrune-fonts");
        // Behind the window's own thread and the restore's, which the same processors serve.
        (void)lower_calling_thread_priority();
    });
}

}  // namespace kestrune::platform
