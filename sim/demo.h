// velkor-sim demo: the whole product on one machine, with nothing from outside. In this process
// it serves the stand-ins (Gemini with a shoe shop's answers, the WhatsApp server with the
// owner's phone, a handful of customers and the media hosts); it starts the real program as a
// child pointed at them, links it by QR code the way the owner does (the phone reads the code the
// page shows), sets the shop up and switches the assistant on through the page's API, lets the
// customers write (sim/demo_shop.h) and starts a small campaign to them. What happens is printed
// in plain lines, the page's address first; SIGINT or SIGTERM stops everything it started.
#pragma once

#include <span>
#include <string_view>

namespace velkor::sim {

inline constexpr std::string_view kDemoUsage =
    "usage: velkor-sim demo --program PATH [--data DIR] [--campaign-pause LO-HI]\n"
    "\n"
    "  --program PATH        the program to show (velkor-whatsapp)\n"
    "  --data DIR            keep the program's home (its data folder, logs, orders.csv) in\n"
    "                        DIR, a new or empty folder that stays after the demo; without it\n"
    "                        a temporary folder is used and removed at the end\n"
    "  --campaign-pause LO-HI  the pause after each campaign message, in seconds (default 4-8;\n"
    "                        the program's own is 20-45 or 45-90)\n"
    "\n"
    "The program runs headless; open the address the demo prints first in a browser. Its clock\n"
    "is set to a time zone where it is now about midday, because campaigns never send at night.\n"
    "Ctrl+C (SIGINT) or SIGTERM stops the program and the stand-ins.\n";

// Runs the demo with the arguments that follow "demo" until SIGINT or SIGTERM, and returns the
// process's exit status: 0 when nothing failed (a stop in the middle of the script is no
// failure), 1 when something did (a step of the script, the program ending by itself or not
// exiting cleanly when stopped), 2 for arguments it cannot use. Must be called before any other
// thread of the process starts: it blocks SIGINT and SIGTERM and takes them itself.
int DemoMain(std::span<char* const> args);

}  // namespace velkor::sim
