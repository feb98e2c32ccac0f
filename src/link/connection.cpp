// The serial connection: opening and closing the port, the receive thread, writes, speed and
// line changes, and the wake sequence.
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "control/quenlo_ctrl.h"
#include "platform/clock.h"

namespace quenlo {

namespace {

constexpr uint32_t DRIVER_QUEUE_BYTES = 2048;
constexpr uint32_t WAKE_BAUD = 4800;
constexpr uint32_t LINK_BAUD = 115200;
constexpr size_t READ_CHUNK = 4096;
constexpr uint32_t WRITE_LIMIT_MS = 2000;
// A port that keeps failing (a device unplugged, a pseudo-terminal whose far side is gone)
// would make the receive thread spin; it waits this long for the stop event between attempts.
constexpr uint32_t FAILED_READ_BACKOFF_MS = 20;
// The most a stalled line may hold back of later commands; past it a command is dropped whole.
constexpr size_t PENDING_WRITE_MAX = 4096;
// What a lost device is reported with when the read told no more.
constexpr ErrorCode DEVICE_GONE_ERROR = EIO;
// A read this long comes from a stream that keeps the line busy: the thread lets the line
// gather the next batch for a while before it reads again, so the window thread is woken once
// for several of the line's small deliveries. Shorter reads (answers to the host's commands,
// a quiet bus) are taken at once. The line's buffer holds far more than the pause brings.
constexpr size_t STREAM_READ_BYTES = 32;
// A read this long came from a backlog or a stream faster than any line (a line at 921600 baud
// brings about 92 bytes a millisecond): the next is read at once.
constexpr size_t STREAM_CATCH_UP_BYTES = 1024;
constexpr uint32_t STREAM_GATHER_MS = 1;
// While the window thread reads, the receive thread looks in this often as long as bytes keep
// coming, and takes over when the port holds bytes the window thread has not read since the
// last look: a handler that blocks, a loop that is not run. Two looks at 921600 baud are under
// 4 KB, a fraction of what the line's buffers hold (a pseudo-terminal's 12 KB, a USB adapter's
// 64 KB). A window thread that reads but falls behind keeps the reading: the line's buffers
// hold back a faster sender, where the receive thread would only move the loss to its ring. A
// quiet port is waited on instead, so an idle connection costs nothing.
constexpr uint32_t READER_LOOK_MS = 20;

}  // namespace

std::string CQuenloCtrl::DeviceNameFor(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%d", "\\\\.\\COM", number);
  return name;
}

ErrorCode CQuenloCtrl::OpenPort() {
  m_CurrentMessage.dtStart = 0.0;
  m_CurrentMessage.dtEnd = 0.0;
  m_CurrentMessage.cStartType = 'S';
  m_CurrentMessage.wLength = 1;
  m_CurrentMessage.ReleaseBlocks();
  m_pOwner = this;
  m_bStopReading.store(0, std::memory_order_release);
  LinkState.store(LINK_IDLE, std::memory_order_release);
  m_nFirmwareVersion = 0;
  m_nDecoderState = DEC_IDLE;
  m_bMessagePosted = 0;
  m_bTimeSyncPending = 0;
  m_nPendingAcks = 0;
  m_Diagnostics = {};
  m_nDeviceLostError.store(0, std::memory_order_release);
  m_PendingWrite.clear();
  // A message the last connection left unhandled (ignored once disabled) is not pending now.
  m_bRxPosted.store(false, std::memory_order_relaxed);
  m_nReader.store(READER_THREAD, std::memory_order_relaxed);
  m_bWantToRead.store(false, std::memory_order_relaxed);
  m_bRxGap = false;

  std::unique_ptr<SerialPort> port;
  ErrorCode err = GetSerialBackend().Open(DeviceNameFor(m_nComPort), port);
  if (err != 0) return err;
  if ((err = port->SetQueues(DRIVER_QUEUE_BYTES, DRIVER_QUEUE_BYTES)) != 0) return err;
  if ((err = port->SetTimeouts()) != 0) return err;
  LineSettings settings;
  settings.baud = static_cast<uint32_t>(m_lBaudRate);
  settings.dtr = true;
  settings.rts = true;
  if ((err = port->SetSettings(settings)) != 0) return err;
  m_hPort = std::move(port);
  if ((err = SetPortBaud(LINK_BAUD)) != 0) {
    m_hPort.reset();
    return err;
  }

  // A process out of descriptors fails here; the port closes and the host gets the code.
  const auto fail = [this](ErrorCode code) {
    m_hPort.reset();
    m_hStopEvent.reset();
    m_ovRead.hEvent.reset();
    m_ovWrite.hEvent.reset();
    m_hAckEvent.reset();
    m_hTakeOverEvent.reset();
    return code;
  };
  if ((err = Event::Create(Event::Reset::Auto, m_hTakeOverEvent)) != 0 ||
      (err = Event::Create(Event::Reset::Manual, m_hStopEvent)) != 0 ||
      (err = Event::Create(Event::Reset::Manual, m_ovRead.hEvent)) != 0 ||
      (err = Event::Create(Event::Reset::Manual, m_ovWrite.hEvent)) != 0 ||
      (err = Event::Create(Event::Reset::Auto, m_hAckEvent)) != 0) {
    return fail(err);
  }
  m_ovRead.nBytes = 0;
  m_ovWrite.nBytes = 0;

  m_bWindowCanRead.store(HasWindow() && m_hPort->InputHandle() >= 0, std::memory_order_relaxed);
  if (HasWindow()) GetWindow().SetInputHandler([this] { return OnPortInput(); });

  try {
    m_hReadThread = std::thread(&CQuenloCtrl::ReceiveThreadProc, this);
  } catch (const std::system_error& e) {
    return fail(e.code().value() ? static_cast<ErrorCode>(e.code().value()) : EAGAIN);
  }

  WakeDevice();
  return 0;
}

uint32_t CQuenloCtrl::ReceiveThreadProc(CQuenloCtrl* control) {
  CQuenloCtrl& c = *control;
  uint8_t buffer[READ_CHUNK];
  do {
    if (c.m_nReader.load(std::memory_order_acquire) == READER_WINDOW) {
      if (!c.WatchWindowReading()) return 0;
      continue;
    }
    size_t got = 0;
    switch (c.m_hPort->Read(buffer, sizeof buffer, got, *c.m_hStopEvent)) {
      case ReadResult::Stopped:
        return 0;
      case ReadResult::HungUp:
        // The device is gone and no read will succeed again: tell the host once, then wait
        // for the close without spinning on a dead descriptor.
        c.NoteDeviceLost(DEVICE_GONE_ERROR);
        RealClock().WaitOne(*c.m_hStopEvent, INFINITE);
        return 0;
      case ReadResult::Failed:
        c.m_hPort->ClearErrors();
        got = 0;
        RealClock().WaitOne(*c.m_hStopEvent, FAILED_READ_BACKOFF_MS);
        break;
      case ReadResult::Data:
        c.m_ovRead.nBytes = got;
        c.m_ovRead.hEvent->Clear();
        break;
    }
    const bool idle = c.LinkState.load(std::memory_order_acquire) == LINK_IDLE;
    c.QueueReceived(buffer, got);
    const bool window = c.HasWindow();
    if (got > 0 && window) c.PostRxData();
    // What was just read is queued ahead of anything the window thread reads from now on.
    if (got > 0 && c.HandReadingToWindow()) continue;
    if (got >= STREAM_READ_BYTES && got < STREAM_CATCH_UP_BYTES && !idle) {
      if (RealClock().WaitOne(*c.m_hStopEvent, STREAM_GATHER_MS) == WAIT_OBJECT_0) return 0;
    }
  } while (c.m_bStopReading.load(std::memory_order_acquire) == 0);
  return 0;
}

void CQuenloCtrl::QueueReceived(const uint8_t* bytes, size_t count) {
  const bool idle = LinkState.load(std::memory_order_acquire) == LINK_IDLE;
  const bool window = HasWindow();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    if (b == TOK_ACK) m_hAckEvent->Set();
    if (idle || !window) continue;
    if (!m_bRxGap) {
      if (m_RxRing.Push(b)) {
        m_nRxDropped.fetch_add(1, std::memory_order_relaxed);
        m_bRxGap = true;
      }
    } else if (m_RxRing.IsFull()) {
      m_nRxDropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      // The mark and its count are published with the byte by the ring's head.
      m_abRxGap[static_cast<size_t>(m_RxRing.Head())] = 1;
      m_nRxGaps.fetch_add(1, std::memory_order_relaxed);
      m_RxRing.Push(b);
      m_bRxGap = false;
    }
  }
}

bool CQuenloCtrl::OnPortInput() {
  if (m_nReader.load(std::memory_order_acquire) != READER_WINDOW) return false;
  uint8_t buffer[READ_CHUNK];
  size_t got = 0;
  ReadResult r;
  {
    std::lock_guard lock(m_ReadLock);
    if (m_nReader.load(std::memory_order_relaxed) != READER_WINDOW) return false;
    r = m_hPort->ReadNow(buffer, sizeof buffer, got);
    if (r == ReadResult::Data && got > 0) {
      m_ovRead.nBytes = got;
      QueueReceived(buffer, got);
      m_nWindowReads.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // A hang-up or a failure is the receive thread's to tell and to wait out.
  if (r != ReadResult::Data) {
    TakeOverReading(true);
    return true;
  }
  if (got == 0) return false;
  OnRxData();
  return true;
}

void CQuenloCtrl::TakeOverReading(bool wake) {
  {
    std::lock_guard lock(m_ReadLock);
    m_bWantToRead.store(false, std::memory_order_relaxed);
    if (m_nReader.load(std::memory_order_relaxed) != READER_WINDOW) return;
    m_nReader.store(READER_THREAD, std::memory_order_release);
    (wake ? m_nReaderGiveBacks : m_nReaderTakeOvers).fetch_add(1, std::memory_order_relaxed);
    // Under the lock, so that a hand-over back cannot add the port before this takes it out.
    GetWindow().UnwatchInput(m_hPort->InputHandle());
  }
  if (wake && m_hTakeOverEvent) m_hTakeOverEvent->Set();
}

bool CQuenloCtrl::HandReadingToWindow() {
  if (!m_bWantToRead.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(m_ReadLock);
  if (!m_bWantToRead.exchange(false, std::memory_order_relaxed)) return false;
  if (!m_bWindowCanRead.load(std::memory_order_relaxed) || !HasWindow() ||
      LinkState.load(std::memory_order_acquire) != LINK_RUNNING ||
      m_bStopReading.load(std::memory_order_acquire) != 0) {
    return false;
  }
  if (!GetWindow().WatchInput(m_hPort->InputHandle())) {
    m_bWindowCanRead.store(false, std::memory_order_relaxed);
    return false;
  }
  m_nReader.store(READER_WINDOW, std::memory_order_release);
  return true;
}

bool CQuenloCtrl::WatchWindowReading() {
  SerialPort& port = *m_hPort;
  Event& stop = *m_hStopEvent;
  Event& take_over = *m_hTakeOverEvent;
  uint32_t seen = m_nWindowReads.load(std::memory_order_relaxed);
  bool streaming = true;
  while (m_nReader.load(std::memory_order_acquire) == READER_WINDOW) {
    if (!streaming) {
      // A quiet port: wait for its next byte, then look in while bytes keep coming.
      m_bReaderWaitsOnPort.store(true, std::memory_order_relaxed);
      const InputWait woke = port.WaitInput(stop, take_over, INFINITE);
      m_bReaderWaitsOnPort.store(false, std::memory_order_relaxed);
      switch (woke) {
        case InputWait::First:
          return false;
        case InputWait::Second:
          continue;
        case InputWait::Closed:
          TakeOverReading(false);
          return true;
        case InputWait::Input:
        case InputWait::TimedOut:
          streaming = true;
          seen = m_nWindowReads.load(std::memory_order_relaxed);
          continue;
      }
    }
    const uint32_t r = RealClock().WaitTwo(stop, take_over, READER_LOOK_MS);
    if (r == WAIT_OBJECT_0) return false;
    if (r != WAIT_TIMEOUT) continue;
    m_nReaderLooks.fetch_add(1, std::memory_order_relaxed);
    const uint32_t reads = m_nWindowReads.load(std::memory_order_relaxed);
    const long queued = port.QueuedInput();
    const bool kept_up = reads != seen;
    seen = reads;
    if (queued < 0 || (queued > 0 && !kept_up)) {
      TakeOverReading(false);
      return true;
    }
    if (queued == 0 && !kept_up) streaming = false;
  }
  return true;
}

void CQuenloCtrl::NoteDeviceLost(ErrorCode code) {
  // Known before it is told: a host that hears of it finds IsDeviceLost true.
  ErrorCode none = 0;
  if (!m_nDeviceLostError.compare_exchange_strong(none, code, std::memory_order_acq_rel)) return;
  if (HasWindow()) GetWindow().PostMessage(WM_I2C_LINKLOST, code, 0);
}

BOOL CQuenloCtrl::WritePort(const uint8_t* bytes, uint8_t count) {
  if (count > 0) {
    const uint8_t nibble = bytes[0] >> 4;
    if (nibble == ACKED_NIBBLE_REGISTER || nibble == ACKED_NIBBLE_BUFFER) ++m_nPendingAcks;
  }
  if (!m_hPort || !m_hStopEvent) return TRUE;
  if (m_ovWrite.hEvent) m_ovWrite.hEvent->Clear();
  // A write waits for room in the line until its limit or the host's interrupt. The stop
  // event cannot end it: only ClosePort sets that, on this thread, after its last write.
  Event& interrupt = *m_hInterruptEvent;
  // The rest of a command the line did not take in time goes first: the adapter's parser is in
  // the middle of it. While it still cannot go, later commands wait behind it, whole.
  if (!m_PendingWrite.empty()) {
    size_t written = 0;
    const WriteResult r = m_hPort->Write(m_PendingWrite.data(), m_PendingWrite.size(), written,
                                         interrupt, WRITE_LIMIT_MS);
    m_PendingWrite.erase(m_PendingWrite.begin(),
                         m_PendingWrite.begin() + static_cast<std::ptrdiff_t>(written));
    if (r == WriteResult::HungUp) {
      m_PendingWrite.clear();
      NoteDeviceLost(DEVICE_GONE_ERROR);
      return TRUE;
    }
    if (r == WriteResult::Failed) {
      m_hPort->ClearErrors();
      m_PendingWrite.clear();
    }
    if (!m_PendingWrite.empty()) {
      if (m_PendingWrite.size() + count <= PENDING_WRITE_MAX) {
        m_PendingWrite.insert(m_PendingWrite.end(), bytes, bytes + count);
      }
      return r == WriteResult::Stopped ? FALSE : TRUE;
    }
  }
  size_t written = 0;
  switch (m_hPort->Write(bytes, count, written, interrupt, WRITE_LIMIT_MS)) {
    case WriteResult::HungUp:
      // The device is gone: nothing written will arrive, and no wait for an answer may last.
      NoteDeviceLost(DEVICE_GONE_ERROR);
      return TRUE;
    case WriteResult::Failed:
      m_hPort->ClearErrors();
      return TRUE;
    case WriteResult::Stopped:
      // Interrupted while the line had no room: the rest goes first next time, as after the
      // limit, so that no command reaches the adapter cut in two.
      m_PendingWrite.assign(bytes + written, bytes + count);
      m_ovWrite.nBytes = written;
      return FALSE;
    case WriteResult::TimedOut:
      m_PendingWrite.assign(bytes + written, bytes + count);
      m_ovWrite.nBytes = written;
      return TRUE;
    case WriteResult::Done:
      m_ovWrite.nBytes = count;
      return TRUE;
  }
  return TRUE;
}

ErrorCode CQuenloCtrl::SetPortBaud(uint32_t baud) {
  if (!m_hPort) return EBADF;
  LineSettings settings;
  if (const ErrorCode err = m_hPort->GetSettings(settings)) return err;
  settings.baud = baud;
  if (const ErrorCode err = m_hPort->SetSettings(settings)) return err;
  // A driver may accept the change and run at another speed it can do; that is a refusal too.
  LineSettings now;
  if (const ErrorCode err = m_hPort->GetSettings(now)) return err;
  return now.baud == baud ? 0 : EINVAL;
}

void CQuenloCtrl::PulseLines() {
  // Nothing is read on this thread while it pauses.
  TakeOverReading(true);
  LineSettings settings;
  if (m_hPort) m_hPort->GetSettings(settings);
  settings.dtr = false;
  settings.rts = false;
  if (m_hPort) m_hPort->SetSettings(settings);
  Pause(200);
  settings.dtr = true;
  settings.rts = true;
  if (m_hPort) m_hPort->SetSettings(settings);
  Pause(200);
}

BOOL CQuenloCtrl::WakeDevice() {
  // The handshake's bytes are the receive thread's to read, whatever the loop does meanwhile.
  TakeOverReading(true);
  ++m_nWakeCount;
  LinkState.store(LINK_IDLE, std::memory_order_release);
  SetPortBaud(WAKE_BAUD);
  Pause(200);
  for (int i = 0; i < 2; ++i) {
    const uint8_t wake = CMD_WAKE;
    WritePort(&wake, 1);
    Pause(100);
  }
  SetPortBaud(LINK_BAUD);
  Pause(100);
  if (m_hPort) m_hPort->PurgeInput();
  LinkState.store(LINK_WAIT_SYNC, std::memory_order_release);
  const uint8_t start = CMD_START;
  return WritePort(&start, 1);
}

BOOL CQuenloCtrl::ClosePort() {
  // The adapter streams on until it reads the close byte; what it sends meanwhile is read while
  // this thread waits, and by the receive thread to the end.
  m_bWindowCanRead.store(false, std::memory_order_relaxed);
  TakeOverReading(true);
  const uint8_t close = CMD_CLOSE;
  WritePort(&close, 1);
  GetClock().Sleep(200);
  m_bStopReading.store(1, std::memory_order_release);
  if (m_hStopEvent) m_hStopEvent->Set();
  if (m_hReadThread.joinable()) m_hReadThread.join();
  if (m_hPort) {
    LineSettings settings;
    settings.baud = LINK_BAUD;
    settings.dtr = false;
    settings.rts = false;
    m_hPort->SetSettings(settings);
  }
  m_hPort.reset();
  m_hStopEvent.reset();
  m_ovRead.hEvent.reset();
  m_ovWrite.hEvent.reset();
  m_hAckEvent.reset();
  m_hTakeOverEvent.reset();
  m_CurrentMessage.ReleaseBlocks();
  if (m_CurrentTransfer.pbTxData) {
    m_CurrentTransfer.pbTxData.reset();
    m_CurrentTransfer.bInProgress = 0;
  }
  for (CSlave& slave : m_Slaves) slave.ReleaseData();
  return TRUE;
}

}  // namespace quenlo
