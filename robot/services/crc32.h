#pragma once
// CRC-32 of IEEE 802.3 (CRC-32/ISO-HDLC), used to verify files fetched from the robot.

#include <cstddef>
#include <cstdint>

namespace oxbrin {
namespace zul_impl {

// Reflected polynomial 0xEDB88320, initial register 0xFFFFFFFF, final XOR
// 0xFFFFFFFF; "123456789" gives 0xCBF43926, no bytes give 0.
uint32_t Crc32(const uint8_t* data, std::size_t size);

}  // namespace zul_impl
}  // namespace oxbrin
