#include "ClockCompanion.h"

// No name of the library's at file scope, nor a using-directive: the cores declare globals of
// their own (the SAMD21's type Rtc for its RTC, and one for each peripheral).

// The library's texts stay in flash on AVR boards, where a plain string would take RAM.
#if defined(__AVR__)
#define CLOCK_COMPANION_TEXT(text) F(text)
#else
#define CLOCK_COMPANION_TEXT(text) (text)
#endif

const uint16_t ClockCompanion::holdMs;

namespace clock_companion {
namespace {

// A message on the second that names a time this close to the board's clock only sets its phase: the first
// time is a whole second, up to a second behind the PC, and came 20 ms late or more.
const int16_t secondMessageNearMs = 1500;
const int16_t farMs = 0x7FFF;
// Bytes found after a longer pause in the looks at the port may have waited there for that long:
// the moment their message ended is not known.
const uint32_t promptLookMs = 1000;
// The tail of a message that a reset cut is at most that message less its first byte, and comes
// back to back, a byte a millisecond: a pause of 10 ms (millis() steps by 2 at times) ends it, as
// between a 60 Hz host's bytes, 16 ms apart. A terminal's reply to the start-up line comes after it.
const uint16_t startQuietMs = 10;
const uint8_t startNoiseBytes = MessageSieve::messageLength - 1;
// Bytes found this soon after the look before came since then: the moment their message ended is
// known within it, and the message on the second is a sample of the clock's rate. A sketch that
// idles between interrupts, or loops without waiting, looks every millisecond or so.
const uint32_t preciseLookMs = 2;

// Set by useRTC() alone. A sketch that never calls it never sets it: the compiler, which then sees
// it stay false, leaves every path for an RTC out of that sketch.
bool anyRtcUsed = false;

}  // namespace
}  // namespace clock_companion

inline ClockCompanion::Rtc* ClockCompanion::chip() const {
    return clock_companion::anyRtcUsed ? rtc_ : nullptr;
}

// A message of the PC's that names `second`, as the board's clock turns into a change of summer
// time. A sketch that never asks for its zone keeps a null zoneAgent: nothing calls this or the
// next, and a section of its own lets the linker drop each.
__attribute__((noinline, section(".text.ClockCompanion.inZone"))) void ClockCompanion::inZone(
    uint32_t& second) {
    if (clock_companion::zoneAgent == nullptr || !isSet_) return;
    advanceClock();
    second = clock_companion::zoneAgent->named(second, clock_);
}

// The clock, and the RTC in use, across the changes of summer time that have come.
__attribute__((noinline, section(".text.ClockCompanion.followZone"))) void ClockCompanion::followZone() {
    if (clock_companion::zoneAgent == nullptr || !isSet_) return;
    const uint32_t moved = clock_companion::zoneAgent->follow(clock_, chip());
    // A time library set from unixTime() moves with the change.
    if (moved != clock_) arrived_ = true;
    clock_ = moved;
}

ClockCompanion::ClockCompanion() : CompanionState() {}

void ClockCompanion::begin(Stream& stream) {
    stream_ = &stream;
    lookedAt_ = static_cast<uint32_t>(millis());
    byteAt_ = static_cast<uint16_t>(lookedAt_);  // the quiet after begin() is counted from here
    noiseLeft_ = clock_companion::startNoiseBytes;
}

bool ClockCompanion::waitForTime(unsigned long ms) {
    // The library's one wait, for a setup() that goes on for seconds (a card, a display) after
    // begin(): the PC that reset the board by opening its port sends the time meanwhile.
    const uint32_t start = static_cast<uint32_t>(millis());
    for (;;) {
        poll();
        if (arrived_ || static_cast<uint32_t>(millis()) - start >= ms) break;
        yield();
    }
    advanceClock();
    return isSet_;
}

bool ClockCompanion::useRTC(Rtc& rtc) {
    rtc_ = &rtc;
    clock_companion::anyRtcUsed = true;
    // Start-up only reads: a reset must neither set the chip's time back nor halt it.
    DateTime time{clock_companion::LeftBlank()};
    if (rtc.use(time, false)) {
        setTime(time);
        isSet_ = true;
    }
    return rtc.inUse();
}

void ClockCompanion::update() {
    // Kept up in every loop(), the board's counter never meets the 49.7-day wrap of millis().
    advanceClock();
    poll();
}

void ClockCompanion::poll() {
    if (stream_ == nullptr) return;
    if (!greeted_) {
        // Most boards restart when the PC opens their port, and the boot loader takes the PC's first
        // message: this line tells the PC that the sketch now listens, and it sends the time again.
        // Said here, not in begin(): a Serial.begin() after begin() would keep it in the core's send
        // buffer until the next write. Neither the PC's word nor its stop word.
        greeted_ = true;
        say(CLOCK_COMPANION_TEXT("ClockCompanion started\r\n"));
    }
    const uint32_t lookAt = static_cast<uint32_t>(millis());
    const uint32_t sinceLook = lookAt - lookedAt_;
    lookedAt_ = lookAt;
    // What has arrived, and no more: the sketch's loop() goes on at once. For a sketch that reads
    // from the object, no more than its room takes: the rest waits in the core's buffer, as it would
    // without the library.
    bool came = false;
    int waiting = stream_->available();
    for (; waiting > 0 && (sieve_.hasRoom() || !sketchReads_); --waiting) {
        const int c = stream_->read();
        if (c < 0) break;
        came = true;
        DateTime time{clock_companion::LeftBlank()};
        const clock_companion::MessageKind kind = sieve_.feed(static_cast<uint8_t>(c), time);
        if (kind != clock_companion::noMessage)
            takeMessage(kind, time, lookAt, sinceLook, static_cast<uint32_t>(micros()));
    }
    // Bytes left in the core's buffer for want of room wait there: a message among them, read at a
    // later look, tells no moment.
    if (waiting > 0) lookedAt_ = lookAt - clock_companion::promptLookMs;
    const uint16_t quiet = came || waiting != 0 ? 0 : quietFor(lookAt);
    if (came) byteAt_ = static_cast<uint16_t>(lookAt);
    if (quiet >= holdMs) sieve_.release();
    // Right after begin(), what comes may be the tail of a message that the board's reset cut,
    // garbled: a sketch that answers each unknown byte would keep the PC from its answer. Dropped
    // up to the first quiet on the line, a tail's length at most: a steady stream is the sketch's.
    if (noiseLeft_ != 0) {
        const bool quieted = quiet >= clock_companion::startQuietMs;
        if (quieted) sieve_.release();  // what was held was no message either
        noiseLeft_ = sieve_.discard(noiseLeft_);
        if (quieted) noiseLeft_ = 0;
    }
}

void ClockCompanion::takeMessage(clock_companion::MessageKind kind, DateTime& time, uint32_t at,
                                 uint32_t sinceLook, uint32_t us) {
    // The clock is set as the message's last byte is read.
    uint32_t second = clock_companion::secondsSince2000(time);
    inZone(second);
    const int16_t lead = leadMs(second);
    if (kind == clock_companion::secondMessage && isSet_ && lead > -clock_companion::secondMessageNearMs &&
        lead < clock_companion::secondMessageNearMs) {
        // The PC's message on the second, whose last byte came as the PC's second turned: the
        // clock's second now turns with the PC's (and the RTC's, whose countdown restarts when its
        // seconds are written), without a word. One that waited in the port for who knows how long
        // tells nothing. One read at once is a sample of the rate of the board's own counter, which
        // keeps its phase when the sample lies off the line that the others draw. Otherwise the
        // PC's second began between the last look and this one: the clock's phase moves to the
        // nearer end of that time if it lies outside.
        if (sinceLook >= clock_companion::promptLookMs) return;
        uint32_t begun = at;
        if (sinceLook <= clock_companion::preciseLookMs) {
            const bool ownCounter = chip() == nullptr || !chip()->keepsTime();
            if (ownCounter && !rate_.take(second, us)) return;
        } else if (lead < -static_cast<int16_t>(sinceLook)) {
            begun -= sinceLook;
        } else if (lead <= 0) {
            return;
        }
        setClock(second);
        tickMs_ = begun;
        if (chip() != nullptr) chip()->setSecond(time, begun);
        arrived_ = true;
        return;
    }
    // A time message, from the PC's search, or a message on the second far from the board's clock
    // (a daylight saving change, a board that restarted): a new time, answered. The rate stays.
    rate_.restart();
    store(time);
    arrived_ = true;
    newTime_ = true;
    answer();
}

// How far the time `second` (since 2000) is ahead of the board's clock, in ms; farMs for a time
// seconds away.
int16_t ClockCompanion::leadMs(uint32_t second) {
    advanceClock();
    // Two more than the whole seconds that the message is ahead of the board.
    const uint32_t ahead = second - clock_ + 2;
    if (ahead > 4) return clock_companion::farMs;
    // In ms, from the board's last turn: 4000 at most, less a second at most, in 16 bits.
    return static_cast<int16_t>(static_cast<int16_t>(ahead * 1000U) -
                                static_cast<int16_t>(millis() - tickMs_) - 2000);
}

bool ClockCompanion::adjust(const DateTime& time) {
    if (!clock_companion::isValidDateTime(time)) return false;
    DateTime kept = time;
    store(kept);
    return true;
}

void ClockCompanion::store(DateTime& time) {
    setTime(time);
    isSet_ = true;
    if (chip() != nullptr && chip()->use(time, true)) setTime(time);
}

bool ClockCompanion::timeChanged() {
    const bool arrived = arrived_;
    arrived_ = false;
    return arrived;
}

bool ClockCompanion::newTimeArrived() {
    const bool arrived = newTime_;
    newTime_ = false;
    return arrived;
}

ClockCompanion::DateTime ClockCompanion::now() {
    advanceClock();
    DateTime time{clock_companion::LeftBlank()};
    clock_companion::setNoTime(time);  // year 0: a date no clock holds
    if (isSet_) {
        // A read that failed (a loose wire, a bus held low): the board's counter goes on from the
        // chip's last time, and holds the chip's last time too.
        if (chip() != nullptr && chip()->tell(static_cast<uint32_t>(millis()), time)) setTime(time);
        followZone();
        clock_companion::dateTimeAt(clock_, time);
    }
    return time;
}

uint32_t ClockCompanion::unixTime() { return now().unixTime(); }

ClockCompanion::ClockKind ClockCompanion::clockKind() const {
    // A chip in use, and keeping the time or new (it holds none yet): a read that failed after the
    // time was set leaves the board's counter keeping it.
    if (chip() == nullptr || !chip()->inUse() || (isSet_ && !chip()->keepsTime())) return boardClock;
    return chip()->kind() == clock_companion::ds3231Rtc ? ds3231Clock : ds1307Clock;
}

// One copy for the answer and the sketch.
__attribute__((noinline)) ClockCompanion::Text ClockCompanion::clockName() const {
    const ClockKind kind = clockKind();
    if (kind == boardClock) return CLOCK_COMPANION_TEXT("clock");
    return kind == ds3231Clock ? CLOCK_COMPANION_TEXT("DS3231") : CLOCK_COMPANION_TEXT("DS1307");
}

// One call site for the sketch's looks.
__attribute__((noinline)) void ClockCompanion::pollForTheSketch() {
    sketchReads_ = true;
    poll();
}

int ClockCompanion::available() {
    pollForTheSketch();
    return sieve_.available();
}

int ClockCompanion::read() {
    pollForTheSketch();
    return sieve_.read();
}

int ClockCompanion::peek() {
    pollForTheSketch();
    return sieve_.peek();
}

// Nothing goes out before begin() has named the port.
size_t ClockCompanion::write(uint8_t byte) { return stream_ != nullptr ? stream_->write(byte) : 0; }

void ClockCompanion::flush() {
    if (stream_ != nullptr) stream_->flush();
}

void ClockCompanion::advanceClock() {
    // A second of the PC's lasts 1000 ms of millis() and the rate's lengthening, whose parts of a
    // millisecond (in 1/1024 ms) are carried from second to second. Differences of the counter stay
    // right across its wrap. The seconds are counted one by one: a loop() that calls update() counts
    // one at a time, and a gap of a day takes a fraction of a second.
    uint32_t elapsed = static_cast<uint32_t>(millis()) - tickMs_;
    for (;;) {
        const int16_t carried = static_cast<int16_t>(tickPart_ + rate_.lengthening());
        const uint16_t length = static_cast<uint16_t>(1000 + (carried >> 10));
        if (elapsed < length) break;
        elapsed -= length;
        tickMs_ += length;
        tickPart_ = static_cast<uint16_t>(carried & 1023);
        ++clock_;
        // A time library counts 1000 ms of millis() a second: a turn that the rate moved sets it again.
        if (length != 1000 && isSet_) arrived_ = true;
    }
    followZone();
}

void ClockCompanion::setTime(const DateTime& time) { setClock(secondsSince2000(time)); }

void ClockCompanion::setClock(uint32_t second) {
    clock_ = second;
    tickMs_ = static_cast<uint32_t>(millis());
    tickPart_ = 0;
}

void ClockCompanion::answer() {
    // "ARDUINO DS3231 set to 08:05:09 21/03/2014 [sync2]": the word the PC looks for, which clock
    // was set, and the mark that asks for the message on the second. At most 80 bytes: one read.
    char text[20];
    DateTime time{clock_companion::LeftBlank()};
    clock_companion::dateTimeAt(clock_, time);
    formatDateTime(time, text);
    say(CLOCK_COMPANION_TEXT("ARDUINO "));
    say(clockName());
    say(CLOCK_COMPANION_TEXT(" set to "));
    stream_->write(reinterpret_cast<const uint8_t*>(text), sizeof text - 1);
    if (chip() != nullptr && !chip()->inUse())
        say(chip()->kind() == clock_companion::otherChip
                ? CLOCK_COMPANION_TEXT(" (0x68 is no DS1307 or DS3231)")
                : CLOCK_COMPANION_TEXT(" (no RTC answers)"));
    // [sync2]: the messages on the second end in '#', and come again while the PC's program runs;
    // [zone]: the PC's zone after them.
    say(clock_companion::zoneAgent != nullptr ? CLOCK_COMPANION_TEXT(" [sync2] [zone]\r\n")
                                              : CLOCK_COMPANION_TEXT(" [sync2]\r\n"));
}

void ClockCompanion::useZone() {
    // Its code reached through this alone: built here, at the first call.
    static clock_companion::ZoneAgent agent;
    clock_companion::zoneAgent = &agent;
}

void ClockCompanion::useZone(clock_companion::ZoneMemory& memory) {
    useZone();
    clock_companion::zoneMemory = &memory;
    // The RTC, if it ran through a change while the board was off, is moved at the first look.
    clock_companion::restoreZone();
}

uint32_t ClockCompanion::utcTime() {
    const uint32_t local = unixTime();
    if (local == 0 || !clock_companion::zoneKept.known()) return 0;
    return local - static_cast<uint32_t>(static_cast<int32_t>(clock_companion::zoneKept.offset()) * 60);
}

// One call site for the library's texts, each byte through write() as a sketch's print() sends it.
__attribute__((noinline)) void ClockCompanion::say(Text text) { print(text); }
