#include "ClockCompanion.h"

using namespace clock_companion;

namespace {

const uint32_t millisecondsPerSecond = 1000;
const uint32_t secondsFrom1970To2000 = 946684800UL;
// Neither the PC's word nor its stop word.
const char startedLine[] = "ClockCompanion started\r\n";

}  // namespace

ClockCompanion::ClockCompanion()
    : stream_(nullptr),
      rtc_(nullptr),
      rtcInUse_(false),
      rtcAnswering_(false),
      rtcRetryAt_(0),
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
    rtcAnswering_ = rtcInUse_;
    DateTime time;
    if (rtcInUse_ && rtc.read(time)) {
        setTime(time);
        isSet_ = true;
    }
}

void ClockCompanion::update() {
    // Kept up in every loop(), the board's counter never meets the 49.7-day wrap of millis().
    advanceClock();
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
            rtcAnswering_ = rtcInUse_;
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
    advanceClock();
    if (!isSet_) return DateTime();  // year 0: a date no clock holds
    if (rtcInUse_ && (rtcAnswering_ || static_cast<int32_t>(millis() - rtcRetryAt_) >= 0)) {
        DateTime time;
        rtcAnswering_ = rtc_->read(time);
        if (rtcAnswering_) setTime(time);
        // A read that failed (a loose wire, a bus held low): the board's counter goes on from the
        // chip's last time, and the chip is read again a second later.
        rtcRetryAt_ = static_cast<uint32_t>(millis()) + millisecondsPerSecond;
    }
    // The board's counter holds the chip's last time too.
    return dateTimeAt(clock_);
}

uint32_t ClockCompanion::unixTime() {
    const DateTime time = now();
    return isSet_ ? secondsSince2000(time) + secondsFrom1970To2000 : 0;
}

void ClockCompanion::advanceClock() {
    // Differences of the counter stay right across its wrap; the seconds are counted, not looped.
    const uint32_t seconds = (static_cast<uint32_t>(millis()) - tickMs_) / millisecondsPerSecond;
    clock_ += seconds;
    tickMs_ += seconds * millisecondsPerSecond;
}

const char* ClockCompanion::clockName() const { return rtcInUse_ && rtcAnswering_ ? rtc_->name() : "clock"; }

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
