// Struct-style format strings: a table of element characters and a single-element matcher.
#include "frame/buffer_format.hpp"

#include <Python.h>

#include <cstdint>

namespace deconv {
namespace {

// Decides whether a buffer's format string describes exactly one element of the wanted type, and
// sets a ValueError saying why when it does not. check_format builds a matcher for the element and
// runs it over the string token by token. Prefixes, structure braces, field names and padding only
// change the matcher's state, while a type character is looked up in the tables and compared by
// class and size. At the end every brace must be closed and one element must have matched. The
// matcher keeps its state between tokens, so each string needs a new one.
enum class Class { signed_integer, unsigned_integer, real, complex, any, object, pointer };

// What is compared, class and size in bytes, with the text that names it in messages; used for the
// wanted element and for each one read.
struct ElementKind {
    Class cls;
    std::size_t size;
    const char* description;
};

// Both sizes are kept because a prefix in the string chooses between them.
struct CharacterEntry {
    char character;
    Class cls;
    std::size_t native_size;
    std::size_t standard_size;  // 0: no standard size (long double)
    const char* description;
};

// Matching goes by class and size, not by letter: where long has 8 bytes, "l" fits int64 just as
// "q" does, but "=l" has the standard 4 bytes and does not. A 'c' fits any class, yet its one byte
// is smaller than every supported element.
constexpr CharacterEntry character_table[] = {
    {'c', Class::any, 1, 1, "'char'"},
    {'b', Class::signed_integer, 1, 1, "'signed char'"},
    {'B', Class::unsigned_integer, 1, 1, "'unsigned char'"},
    {'h', Class::signed_integer, sizeof(short), 2, "'short'"},
    {'H', Class::unsigned_integer, sizeof(short), 2, "'unsigned short'"},
    {'i', Class::signed_integer, sizeof(int), 4, "'int'"},
    {'I', Class::unsigned_integer, sizeof(int), 4, "'unsigned int'"},
    {'l', Class::signed_integer, sizeof(long), 4, "'long'"},
    {'L', Class::unsigned_integer, sizeof(long), 4, "'unsigned long'"},
    {'q', Class::signed_integer, sizeof(long long), 8, "'long long'"},
    {'Q', Class::unsigned_integer, sizeof(long long), 8, "'unsigned long long'"},
    {'f', Class::real, sizeof(float), 4, "'float'"},
    {'d', Class::real, sizeof(double), 8, "'double'"},
    {'g', Class::real, sizeof(long double), 0, "'long double'"},
    {'?', Class::unsigned_integer, 1, 1, "'bool'"},
    {'O', Class::object, sizeof(void*), sizeof(void*), "Python object"},
    {'P', Class::pointer, sizeof(void*), sizeof(void*), "a pointer"},
    {'s', Class::signed_integer, 1, 1, "a string"},
    {'p', Class::signed_integer, 1, 1, "a string"},
};

struct ComplexEntry {
    char character;
    const char* description;
};

constexpr ComplexEntry complex_table[] = {
    {'f', "'complex float'"},
    {'d', "'complex double'"},
    {'g', "'complex long double'"},
};

const CharacterEntry* find_character(char c) {
    for (const CharacterEntry& entry : character_table) {
        if (entry.character == c) {
            return &entry;
        }
    }
    return nullptr;
}

// Null for a letter that cannot follow Z, the string's end included.
const char* find_complex(char c) {
    for (const ComplexEntry& entry : complex_table) {
        if (entry.character == c) {
            return entry.description;
        }
    }
    return nullptr;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Repeat counts saturate: any count above one already fails the match.
constexpr std::size_t count_limit = std::size_t(1) << 40;

// Leaves p on the first character that is not a digit. Clamping after every digit keeps the next
// multiplication by ten far within 64 bits, however long the number.
std::size_t parse_count(const char*& p) {
    std::size_t count = 0;
    while (is_digit(*p)) {
        count = count * 10 + static_cast<std::size_t>(*p - '0');
        if (count > count_limit) {
            count = count_limit;
        }
        ++p;
    }
    return count;
}

// Returns false, as the other fail functions do, so a caller can set the error and leave in one
// statement.
bool fail(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
}

// Through unsigned char first: where char is signed, a byte above 127 would otherwise reach the
// format as a negative number.
bool fail_character(const char* format, char c) {
    PyErr_Format(PyExc_ValueError, format, static_cast<int>(static_cast<unsigned char>(c)));
    return false;
}

// The quote goes round the expected text only, since the table's descriptions bring their own. It
// is empty when the expected thing is the end: "expected end but got 'int'".
bool fail_mismatch(const char* quote, const char* expected, const char* got) {
    PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", quote,
                 expected, quote, got);
    return false;
}

/// Walks a format string and matches the one element it must describe.
class SingleElementMatcher {
public:
    SingleElementMatcher(Element element, const char* type_name)
        : wanted_{element == Element::float64 ? Class::real : Class::signed_integer,
                  element_size(element), type_name} {}

    // Each step either moves p forward or fails, so the loop ends. "T{d:a:}" opens a structure,
    // matches d, skips the name and closes again; "T{}" gets through the loop but fails below with
    // "got end".
    bool run(const char* format) {
        const char* p = format;
        while (*p != '\0') {
            if (!step(p)) {
                return false;
            }
        }
        if (open_structures_ > 0) {
            return fail_character("Does not understand character buffer dtype format string ('%c')",
                                  '{');
        }
        if (!matched_) {
            return fail_mismatch("'", wanted_.description, "end");
        }
        return true;
    }

private:
    bool step(const char*& p) {
        char c = *p;
        if (is_blank(c)) {
            ++p;
            return true;
        }
        // A prefix stays in force until the next one and affects only which size column is read.
        switch (c) {
            case '@':
            case '^':
                native_ = true;
                ++p;
                return true;
            case '=':
            case '<':
                native_ = false;
                ++p;
                return true;
            // Refused on sight, even if only single bytes would follow.
            case '>':
            case '!':
                return fail("Big-endian buffer not supported on little-endian compiler");
            case 'T':
                ++p;
                if (*p != '{') {
                    return fail("Buffer acquisition: Expected '{' after 'T'");
                }
                ++p;
                ++open_structures_;
                return true;
            case '}':
                if (open_structures_ == 0) {
                    return fail_character("Unexpected format string character: '%c'", c);
                }
                --open_structures_;
                ++p;
                return true;
            case ':':
                return skip_field_name(p);
            case '(':
                return sub_array(p);
            default:
                break;
        }
        // A count must stand directly before its letter: in "2 d" the blank is taken as the type
        // character and refused. A count of zero matches nothing, so "0d" alone ends as a missing
        // element.
        std::size_t count = 1;
        if (is_digit(c)) {
            count = parse_count(p);
            c = *p;
            if (c == '(' || c == 'T') {
                return fail("Cannot handle repeated arrays in format string");
            }
            if ((c == 's' || c == 'p') && count != 1) {
                return fail_character("Does not understand character buffer dtype format string ('%c')",
                                      c);
            }
        }
        // Padding is only summed here and judged when an element matches: "4xd" fails with offset
        // 4, while "d4x" passes because nothing follows the padding.
        if (c == 'x') {
            ++p;
            padding_ = padding_ + count > count_limit ? count_limit : padding_ + count;
            return true;
        }
        return elements(p, count);
    }

    // A name runs to the next colon whatever it contains, so its letters are not read as types.
    bool skip_field_name(const char*& p) {
        const char* end = p + 1;
        while (*end != '\0' && *end != ':') {
            ++end;
        }
        if (*end != ':') {
            return fail_character("Does not understand character buffer dtype format string ('%c')",
                                  ':');
        }
        p = end + 1;
        return true;
    }

    /// "(d0,d1,...)": a sub-array shape; a scalar element has no dimensions.
    bool sub_array(const char*& p) {
        ++p;
        int dimensions = 0;
        for (;;) {
            while (is_blank(*p)) {
                ++p;
            }
            // A closing bracket is accepted here only for "()". After a comma a number must
            // follow, so "(3,)" fails on the bracket.
            if (*p == ')' && dimensions == 0) {
                break;
            }
            if (*p == '\0') {
                return fail("Unexpected end of format string, expected ')'");
            }
            if (!is_digit(*p)) {
                return fail_character("Does not understand character buffer dtype format string ('%c')",
                                      *p);
            }
            // The extent itself is dropped, as only the number of dimensions counts: even "(1)" is
            // refused, with "got 1".
            parse_count(p);
            ++dimensions;
            while (is_blank(*p)) {
                ++p;
            }
            if (*p == ')') {
                break;
            }
            if (*p == '\0') {
                return fail("Unexpected end of format string, expected ')'");
            }
            if (*p != ',') {
                return fail_character("Expected a comma in format string, got '%c'", *p);
            }
            ++p;
        }
        ++p;
        if (dimensions != 0) {
            PyErr_Format(PyExc_ValueError, "Expected 0 dimension(s), got %d", dimensions);
            return false;
        }
        return true;
    }

    bool elements(const char*& p, std::size_t count) {
        ElementKind kind{};
        if (!element_kind(p, kind)) {
            return false;
        }
        // Two rounds are enough for any count: the first may match, and the second then fails
        // because the end was expected. This keeps a huge count from costing time.
        for (std::size_t i = 0; i < count && i < 2; ++i) {
            if (!match(kind)) {
                return false;
            }
        }
        return true;
    }

    /// Reads one element character (or "Z" and its partner) and advances past it.
    bool element_kind(const char*& p, ElementKind& kind) {
        char c = *p;
        const char* complex_description = nullptr;
        if (c == 'Z') {
            complex_description = find_complex(p[1]);
            if (complex_description == nullptr) {
                return fail_character("Unexpected format string character: '%c'",
                                      p[1] == '\0' ? 'Z' : p[1]);
            }
            // Continues with the partner letter, whose table entry gives the size of one half:
            // "Zd" becomes complex with twice the size of d.
            c = p[1];
            ++p;
        }
        const CharacterEntry* entry = find_character(c);
        if (entry == nullptr) {
            return fail_character("Unexpected format string character: '%c'", c);
        }
        ++p;
        std::size_t size = native_ ? entry->native_size : entry->standard_size;
        // Only 'g' has no standard size, so this is reached after '=' or '<', for "Zg" as well.
        if (size == 0) {
            return fail("Python does not define a standard format string size for long double ('g')..");
        }
        if (complex_description != nullptr) {
            kind = ElementKind{Class::complex, 2 * size, complex_description};
        } else {
            kind = ElementKind{entry->cls, size, entry->description};
        }
        return true;
    }

    // A surplus element is reported before its type is looked at, and a wrong type before
    // misplaced padding. For int64, "i" has the right class but 4 bytes instead of 8, so it is a
    // mismatch.
    bool match(const ElementKind& kind) {
        if (matched_) {
            return fail_mismatch("", "end", kind.description);
        }
        bool same_class = kind.cls == wanted_.cls || kind.cls == Class::any;
        if (!same_class || kind.size != wanted_.size) {
            return fail_mismatch("'", wanted_.description, kind.description);
        }
        if (padding_ != 0) {
            PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch; next field is at offset %zd but 0 expected",
                         static_cast<Py_ssize_t>(padding_));
            return false;
        }
        matched_ = true;
        return true;
    }

    ElementKind wanted_;
    // A string without a prefix uses native sizes.
    bool native_ = true;
    bool matched_ = false;
    int open_structures_ = 0;
    std::size_t padding_ = 0;
};

}  // namespace

std::size_t element_size(Element element) noexcept {
    return element == Element::int32 ? 4 : 8;
}

// Uses q for int64, not l, whose native size differs between platforms.
const char* element_format(Element element) noexcept {
    switch (element) {
        case Element::float64:
            return "d";
        case Element::int64:
            return "q";
        case Element::int32:
            return "i";
    }
    return "d";  // not reached: every element returns above
}

// The enumerators' values index the table, so rows and columns must stay in the order in which
// Element and Access declare them.
const char* element_name(Element element, Access access) noexcept {
    static constexpr const char* names[3][3] = {
        // array argument, read-only view, writable view
        {"float64_t", "const double", "double"},
        {"int64_t", "const int64_t", "int64_t"},
        {"int32_t", "const int32_t", "int32_t"},
    };
    return names[static_cast<int>(element)][static_cast<int>(access)];
}

// A null format is read as unsigned bytes, the buffer protocol's default, which fits none of the
// elements and so ends in a mismatch error.
bool check_format(const char* format, Element element, const char* type_name) noexcept {
    SingleElementMatcher matcher(element, type_name);
    return matcher.run(format == nullptr ? "B" : format);
}

}  // namespace deconv
