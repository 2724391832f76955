#include "ClockCompanion.h"

using namespace clock_companion;

namespace {

const uint32_t millisecondsPerSecond = 1000;
// Neither the PC's word nor its stop word.
const char startedLine[] = "ClockCompanion started\r\n";

}  // namespace

ClockCompanion::ClockCompanion()
    : stream_(nullptr),
      rtc_(nullptr),
      rtcInUse_(false),
      isSet_(false),
      arrived_(false),
      clock_(0),
      tickMs_(0) {}

void ClockCompanion::begin(Stream& stream) {
    stream_ = &stream;
    // Most boards restart when the PC opens their port, and the boot loader takes the PC's first
    // message: this line tells the PC that the sketch now listens, and it sends the time again.
    stream_->print(startedLine);
}

void ClockCompanion::useRTC(Rtc& rtc) {
    rtc_ = &rtc;
    // Start-up only reads: a reset must neither set the chip's time back nor halt it.
    rtcInUse_ = rtc.probe() != noRtc;
    DateTime time;
    if (rtcInUse_ && rtc.read(time)) {
        setTime(time);
        isSet_ = true;
    }
}

void ClockCompanion::update() {
    if (stream_ == nullptr) return;
    // What has arrived, and no more: the sketch's loop() goes on at once.
    for (int waiting = stream_->available(); waiting > 0; --waiting) {
        const int c = stream_->read();
        if (c < 0) break;
        if (!parser_.feed(static_cast<char>(c))) continue;
        DateTime time = parser_.time();
        if (rtc_ != nullptr) {
            // Each message looks for the chip again, so that one plugged back in is used again.
            rtcInUse_ = rtc_->probe() != noRtc && rtc_->write(time) && rtc_->read(time);
            if (!rtcInUse_) time = parser_.time();
        }
        setTime(time);
        isSet_ = true;
        arrived_ = true;
        answer(time);
    }
}

bool ClockCompanion::timeArrived() {
    const bool arrived = arrived_;
    arrived_ = false;
    return arrived;
}

DateTime ClockCompanion::now() {
    if (rtcInUse_) {
        DateTime time;
        if (rtc_->read(time)) {
            setTime(time);
            return time;
        }
        // The chip stopped answering: the board's counter goes on from its last time.
        rtcInUse_ = false;
    }
    const uint32_t nowMs = static_cast<uint32_t>(millis());
    // Differences of the counter stay right across its wrap.
    while (nowMs - tickMs_ >= millisecondsPerSecond) {
        tickMs_ += millisecondsPerSecond;
        ++clock_;
    }
    return dateTimeAt(clock_);
}

const char* ClockCompanion::clockName() const { return rtcInUse_ ? rtc_->name() : "clock"; }

void ClockCompanion::setTime(const DateTime& time) {
    clock_ = secondsSince2000(time);
    tickMs_ = static_cast<uint32_t>(millis());
}

void ClockCompanion::answer(const DateTime& time) {
    // "ARDUINO DS3231 set to 08:05:09 21/03/2014": the word the PC looks for, and which clock was set.
    char text[20];
    formatDateTime(time, text);
    stream_->print("ARDUINO ");
    stream_->print(clockName());
    stream_->print(" set to ");
    stream_->print(text);
    if (rtc_ != nullptr && !rtcInUse_) stream_->print(" (no RTC answers)");
    stream_->print("\r\n");
}
