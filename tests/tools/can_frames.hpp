// CAN frames of the text tests, written in one line.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "can_text.hpp"

namespace vexa::test {

inline text::CanFrame frame(std::uint32_t id, bool ext, std::initializer_list<std::uint8_t> data) {
    text::CanFrame f;
    f.id = id;
    f.extended = ext;
    for (std::uint8_t b : data) f.data[f.len++] = b;
    return f;
}

}  // namespace vexa::test
