// Traceback entries: one cached code object per (name, line), a fresh frame per entry.
#include "frame/traceback.hpp"

#include <frameobject.h>

#include <map>
#include <string>
#include <utility>

#include "frame/names.hpp"
#include "frame/ref.hpp"
#include "frame/state.hpp"

namespace deconv {
namespace {

/// A frame reports its code's first line until it runs, so each line gets its own code object.
PyCodeObject* code_for(const char* function_name, int line) {
    static std::map<std::pair<std::string, int>, PyCodeObject*> cache;
    auto key = std::make_pair(std::string(function_name), line);
    auto found = cache.find(key);
    if (found != cache.end()) {
        return found->second;
    }
    PyCodeObject* code = PyCode_NewEmpty(source_path, function_name, line);
    if (code != nullptr) {
        cache.emplace(std::move(key), code);
    }
    return code;
}

}  // namespace

void add_traceback(const char* function_name, int line) noexcept {
    PyObject* globals = process_state().namespace_;
    if (globals == nullptr) {
        return;
    }
    Ref frame;
    {
        PendingErrorGuard keep;
        try {
            PyCodeObject* code = code_for(function_name, line);
            if (code != nullptr) {
                frame = Ref(steal, reinterpret_cast<PyObject*>(
                                       PyFrame_New(PyThreadState_Get(), code, globals, nullptr)));
            }
        } catch (...) {
        }
        PyErr_Clear();
    }
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace deconv
