#pragma once
// The window as the effect executor's host: the App, the guarded delivery, the worker-event sink,
// the window's own effects, the clipboard, the attention flash and the handle a portal dialog is
// made modal to. While a file dialog is open the window goes on handling its events and drawing.
#include <memory>

#include "platform/effects/effect_executor.hpp"
#include "platform/window/window.hpp"

namespace kestrune::platform {

// Carries the App's effects out through the executor, which hands the window's own kinds back to
// `run_window_effect`.
EffectRunner window_effect_runner(std::shared_ptr<EffectExecutor> executor);

}  // namespace kestrune::platform
