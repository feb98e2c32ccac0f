// The one recording host for tests: every event the control raised, in order, and, when it is
// given the control, what a host's handler reads of each message through the automation
// interface while the message's event runs. Entries compare whole, so a test states the log it
// expects as one vector, and a failure prints the entries that differ.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "control/quenlo_ctrl.h"

namespace quenlo::testing {

struct EventLog : IQuenloEvents {
  // One event and its arguments: I2CMessage (a = address), Trigger (a = direction, time),
  // Slave (a = slave, b = address, c = request), Status (a = status).
  struct Entry {
    DISPID dispid;
    int32_t a = 0;
    int32_t b = 0;
    int32_t c = 0;
    DATE time = 0.0;
    bool operator==(const Entry&) const = default;
  };
  // The message properties, read in the message's event.
  struct Message {
    int16_t address = 0;  // the event's argument
    int16_t len = 0;
    int16_t address_property = 0;
    std::vector<int> input;
    std::vector<int> acks;
    bool repeated = false;
    bool stop = false;
    bool transmitted = false;
    bool overrun = false;
    DATE start = 0.0;
    DATE end = 0.0;
    bool operator==(const Message&) const = default;
    // Input as the bytes it holds.
    std::vector<uint8_t> bytes() const { return {input.begin(), input.end()}; }
  };

  // The control whose message properties are read; none: only the events are kept.
  CQuenloCtrl* ctrl = nullptr;
  // Run after an event was recorded, still inside it: any event, a message's, a slave's.
  std::function<void(const Entry&)> on_event;
  std::function<void(int16_t address)> on_message;
  std::function<void(int16_t slave, int16_t address, bool request)> on_slave;

  std::vector<Entry> entries;
  std::vector<Message> messages;
  std::vector<LossCounts> losses;
  std::vector<ErrorCode> lost_devices;

  void OnI2CMessage(int16_t address) override {
    if (ctrl) messages.push_back(ReadMessage(address));
    Add({DISPID_I2CMESSAGE, address});
    if (on_message) on_message(address);
  }
  void OnTrigger(DATE time, bool direction) override {
    Add({DISPID_TRIGGER, direction ? 1 : 0, 0, 0, time});
  }
  void OnSlave(int16_t slave, int16_t address, bool request) override {
    Add({DISPID_SLAVE, slave, address, request ? 1 : 0});
    if (on_slave) on_slave(slave, address, request);
  }
  void OnStatus(int32_t status) override { Add({DISPID_STATUS, status}); }
  void OnDataLost(const LossCounts& totals) override { losses.push_back(totals); }
  void OnDeviceLost(ErrorCode code) override { lost_devices.push_back(code); }

  int Count(DISPID dispid) const {
    int n = 0;
    for (const Entry& e : entries) n += e.dispid == dispid;
    return n;
  }
  // The events of one kind, in order.
  std::vector<Entry> Of(DISPID dispid) const {
    std::vector<Entry> out;
    for (const Entry& e : entries) {
      if (e.dispid == dispid) out.push_back(e);
    }
    return out;
  }
  // Whether each Trigger rose, in order.
  std::vector<bool> TriggerDirections() const {
    std::vector<bool> out;
    for (const Entry& e : entries) {
      if (e.dispid == DISPID_TRIGGER) out.push_back(e.a != 0);
    }
    return out;
  }
  // The first argument of each event of one kind: message addresses, statuses.
  std::vector<int32_t> Args(DISPID dispid) const {
    std::vector<int32_t> out;
    for (const Entry& e : entries) {
      if (e.dispid == dispid) out.push_back(e.a);
    }
    return out;
  }
  void Clear() {
    entries.clear();
    messages.clear();
    losses.clear();
    lost_devices.clear();
  }

  // The elements of an array property, VARIANTs holding numbers or 16-bit integers.
  static std::vector<int> Elements(const Variant& v) {
    std::vector<int> out;
    if (!(v.vt & VT_ARRAY) || !v.parray) return out;
    for (uint32_t i = 0; i < v.parray->Count(); ++i) {
      out.push_back(v.parray->ElementType() == VT_VARIANT ? v.parray->VariantAt(i).iVal
                                                          : v.parray->I2At(i));
    }
    return out;
  }

 private:
  void Add(const Entry& e) {
    entries.push_back(e);
    if (on_event) on_event(e);
  }
  Message ReadMessage(int16_t address) const {
    Message m;
    m.address = address;
    m.len = ctrl->GetProperty("Len").iVal;
    m.address_property = ctrl->GetProperty("Address").iVal;
    m.input = Elements(ctrl->GetProperty("Input"));
    m.acks = Elements(ctrl->GetProperty("Acks"));
    m.repeated = ctrl->GetProperty("RepeatedStart").boolVal != 0;
    m.stop = ctrl->GetProperty("StopCondition").boolVal != 0;
    m.transmitted = ctrl->GetProperty("Transmitted").boolVal != 0;
    m.overrun = ctrl->GetProperty("OverRun").boolVal != 0;
    m.start = ctrl->GetProperty("TimeStamp").date;
    m.end = ctrl->GetProperty("EndTimeStamp").date;
    return m;
  }
};

inline const char* EventName(DISPID dispid) {
  switch (dispid) {
    case DISPID_I2CMESSAGE:
      return "I2CMessage";
    case DISPID_TRIGGER:
      return "Trigger";
    case DISPID_SLAVE:
      return "Slave";
    case DISPID_STATUS:
      return "Status";
    default:
      return "event";
  }
}

// Times to the last digit, so that two entries that differ only there do not print alike.
inline void PrintTo(const EventLog::Entry& e, std::ostream* os) {
  const std::streamsize precision = os->precision(17);
  *os << EventName(e.dispid) << "(" << e.a << ", " << e.b << ", " << e.c << ", time " << e.time
      << ")";
  os->precision(precision);
}

inline void PrintTo(const EventLog::Message& m, std::ostream* os) {
  const std::streamsize precision = os->precision(17);
  const auto list = [os](const std::vector<int>& v) {
    *os << "{";
    for (size_t i = 0; i < v.size(); ++i) *os << (i ? ", " : "") << v[i];
    *os << "}";
  };
  *os << "Message(address " << m.address << ", Len " << m.len << ", Address " << m.address_property
      << ", Input ";
  list(m.input);
  *os << ", Acks ";
  list(m.acks);
  *os << ", RepeatedStart " << m.repeated << ", StopCondition " << m.stop << ", Transmitted "
      << m.transmitted << ", OverRun " << m.overrun << ", TimeStamp " << m.start
      << ", EndTimeStamp " << m.end << ")";
  os->precision(precision);
}

}  // namespace quenlo::testing
