// A HART field device for the tests behind the scripted HART-IP server: answers command 0 by
// short frame, the reads and the text writes by long frame to its unique address (a long frame
// to any other address gets no answer), and keeps what was written. Its command 0 reply carries
// deviceType whole in bytes 1 and 2: for a revision 5 or 6 device that is the manufacturer code
// and the device type, which then form the unique address as deviceType does. Tests change its
// state or its next answers under its lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "protocols/hartip/commands.hpp"
#include "protocols/hartip/frames.hpp"

namespace tarveloquin::protocols::hartip::testpeer {

class FieldDevice {
 public:
  std::mutex mu;
  // Guarded by mu:
  std::uint8_t hartRevision = 7;
  std::uint16_t deviceType = 0x26A1;
  std::uint32_t deviceId = 0x123456;
  Bytes message = PackASCII("PUMP STATION 4", 32);
  Bytes tagDescDate = EncodeTagDescDate(
      {.tag = "FT-100", .descriptor = "FLOW METER", .day = 15, .month = 6, .year = 2023});
  Bytes longTag = Bytes(32, 0);
  Bytes dynamic = {0x41, 0x60, 0, 0, 7, 0x3F, 0xC0, 0, 0, 32, 0x41, 0xC8, 0, 0};
  std::optional<Bytes> statusOverride;  // the status bytes of every reply, once set
  int delayMs = 0;                      // each reply waits this long

  // The reply frame to `req`.
  Bytes Answer(const Frame& req) {
    std::unique_lock lock(mu);
    const int delay = delayMs;
    Bytes data = statusOverride.value_or(Bytes{0x00, 0x00});
    const Address self{.isLong = true, .deviceType = deviceType, .deviceId = deviceId};
    if (req.address.isLong && req.address != self) return {};
    switch (req.command) {
      case 0: {
        const Bytes id = {0xFE,
                          static_cast<std::uint8_t>(deviceType >> 8),
                          static_cast<std::uint8_t>(deviceType),
                          5,
                          hartRevision,
                          3,
                          2,
                          0x09,
                          0x00,
                          static_cast<std::uint8_t>(deviceId >> 16),
                          static_cast<std::uint8_t>(deviceId >> 8),
                          static_cast<std::uint8_t>(deviceId)};
        data.insert(data.end(), id.begin(), id.end());
        break;
      }
      case 1:
        data.insert(data.end(), {7, 0x3F, 0xC0, 0, 0});
        break;
      case 2:
        data.insert(data.end(), {0x41, 0x60, 0, 0, 0x42, 0x48, 0, 0});
        break;
      case 3:
        data.insert(data.end(), dynamic.begin(), dynamic.end());
        break;
      case 9:
        data.push_back(0);
        if (!req.data.empty() && req.data[0] != 99) {
          data.insert(data.end(), {req.data[0], 64, 32, 0x42, 0x2A, 0, 0, 0xC0});
        }
        break;
      case 12:
        data.insert(data.end(), message.begin(), message.end());
        break;
      case 13:
        data.insert(data.end(), tagDescDate.begin(), tagDescDate.end());
        break;
      case 20:
        data.insert(data.end(), longTag.begin(), longTag.end());
        break;
      case 17:
        message = req.data;
        data.insert(data.end(), req.data.begin(), req.data.end());
        break;
      case 18:
        tagDescDate = req.data;
        data.insert(data.end(), req.data.begin(), req.data.end());
        break;
      case 22:
        longTag = req.data;
        data.insert(data.end(), req.data.begin(), req.data.end());
        break;
      default:
        data = {64, 0};
    }
    lock.unlock();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const bool longFrame = req.address.isLong;
    return Frame{.delimiter = static_cast<std::uint8_t>(longFrame ? 0x86 : 0x06),
                 .address = longFrame ? self : req.address,
                 .command = req.command,
                 .data = std::move(data),
                 .master = req.master}
        .Encode();
  }
};

}  // namespace tarveloquin::protocols::hartip::testpeer
