// libFuzzer harness for the buffer format checker. The first byte picks the element type, the
// rest is the format string. Checks: the return value agrees with the pending error, the error
// is a ValueError with one of the checker's messages, and an accepted format that the struct
// module understands has exactly the element's size.
#include <Python.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/buffer_format.hpp"

namespace {

PyObject* calcsize = nullptr;

// Beginnings of every message the checker may set.
const char* const known_messages[] = {
    "Buffer dtype mismatch, expected ",
    "Buffer dtype mismatch; next field is at offset ",
    "Big-endian buffer not supported on little-endian compiler",
    "Python does not define a standard format string size for long double ('g')..",
    "Unexpected format string character: '",
    "Does not understand character buffer dtype format string ('",
    "Buffer acquisition: Expected '{' after 'T'",
    "Cannot handle repeated arrays in format string",
    "Expected a dimension of size ",
    "Expected a comma in format string, got '",
    "Expected ",
    "Unexpected end of format string, expected ')'",
};

[[noreturn]] void fail(const char* what, const char* format, int element) {
    std::fprintf(stderr, "format checker: %s (element %d, format \"%s\")\n", what, element, format);
    if (PyErr_Occurred()) {
        PyErr_Print();
    }
    std::abort();
}

bool known_message(const char* text) {
    for (const char* prefix : known_messages) {
        if (std::strncmp(text, prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

void check_error(const char* format, int element) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type != PyExc_ValueError) {
        PyErr_Restore(type, value, traceback);
        fail("refusal is not a ValueError", format, element);
    }
    PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
    const char* message = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
    if (message == nullptr) {
        fail("refusal message unreadable", format, element);
    }
    if (!known_message(message)) {
        std::fprintf(stderr, "unknown message: %s\n", message);
        fail("unknown refusal message", format, element);
    }
    Py_DECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

/// Characters of formats that the struct module parses the same way as the checker.
bool struct_understands(const char* format) {
    if (*format == '\0') {
        return false;
    }
    for (const char* p = format; *p != '\0'; ++p) {
        if (std::strchr("@=<bBhHiIlLqQfd?0123456789 ", *p) == nullptr) {
            return false;
        }
        if ((*p == '@' || *p == '=' || *p == '<') && p != format) {
            return false;
        }
    }
    // A zero count describes no element but still aligns in struct's native mode.
    for (const char* p = format; *p != '\0'; ++p) {
        if (std::isdigit(static_cast<unsigned char>(*p)) && (p == format || !std::isdigit(static_cast<unsigned char>(p[-1])))) {
            const char* q = p;
            while (*q == '0') {
                ++q;
            }
            if (!std::isdigit(static_cast<unsigned char>(*q))) {
                return false;
            }
        }
    }
    return true;
}

void check_accepted(const char* format, int element, std::size_t size) {
    if (!struct_understands(format)) {
        return;
    }
    PyObject* result = PyObject_CallFunction(calcsize, "s", format);
    if (result == nullptr) {
        PyErr_Clear();
        return;
    }
    long long got = PyLong_AsLongLong(result);
    Py_DECREF(result);
    if (got != static_cast<long long>(size)) {
        fail("accepted a format whose struct size differs from the element's", format, element);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Py_Initialize();
    PyObject* module = PyImport_ImportModule("struct");
    calcsize = module != nullptr ? PyObject_GetAttrString(module, "calcsize") : nullptr;
    if (calcsize == nullptr) {
        PyErr_Print();
        std::abort();
    }
    Py_DECREF(module);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    constexpr deconv::Element elements[] = {deconv::Element::float64, deconv::Element::int64,
                                            deconv::Element::int32};
    constexpr deconv::Access accesses[] = {deconv::Access::array_argument, deconv::Access::read_only,
                                           deconv::Access::writable};
    const int element_index = data[0] % 3;
    const deconv::Element element = elements[element_index];
    const char* name = deconv::element_name(element, accesses[(data[0] / 3) % 3]);
    // An exactly sized copy, so that a read past the terminator is caught.
    auto* format = static_cast<char*>(std::malloc(size));
    std::memcpy(format, data + 1, size - 1);
    format[size - 1] = '\0';

    const bool accepted = deconv::check_format(format, element, name);
    if (accepted && PyErr_Occurred()) {
        fail("accepted with an error pending", format, element_index);
    }
    if (!accepted) {
        if (!PyErr_Occurred()) {
            fail("refused without an error", format, element_index);
        }
        check_error(format, element_index);
    } else {
        check_accepted(format, element_index, deconv::element_size(element));
    }
    PyErr_Clear();
    std::free(format);
    return 0;
}
