// clock_setting: finds the board on one of the PC's COM ports, sets its clock from the PC's local
// time, then shows what it sends until it sends STOP (or the user presses Ctrl-C). A board
// unplugged meanwhile is waited for, found again and set again, and the monitor goes on.
#include "console.h"
#include "monitor.h"
#include "protocol.h"
#include "search.h"
#include "serial_port.h"

int main() {
    // Before anything opens: a port must never become standard output.
    keepStandardDescriptorsOpen();
    prepareStandardOutput();
    releaseSerialPortsAtTheEnd();

    Search search;
    if (!searchThePorts(search)) {
        tellWhyNothingWasFound(search);
        // A search that found nothing is a failure to whoever started the program.
        return 1;
    }
    while (monitorMessages(search.h, search.port(), search.answer, secondMessagesFor(search.answer)) ==
           MonitorEnd::portLost) {
        tellThePortLost(search);
        waitForTheBoardAgain(search);
    }
    closeSerialPort(search.h);
    return 0;
}
