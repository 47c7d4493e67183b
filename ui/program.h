#pragma once

#include "relayoutput.h"

#include <memory>

namespace velmora {

class TForm1;
class TForm2;

// The program from start-up to its end, once the QApplication exists: names the application,
// creates the main window and then the hidden About dialog, and runs the event loop.
class Program {
public:
    explicit Program(PortIo& port, int lpt1Address = Lpt1Address, int lpt2Address = Lpt2Address);
    ~Program();

    TForm1& form1() { return *m_form1; }
    TForm2& form2() { return *m_form2; }
    RelayOutput& relays() { return m_relays; }

    // Shows the main window and runs the loop until it closes. Nothing is written on the way out.
    int run();

private:
    RelayOutput m_relays;
    std::unique_ptr<TForm1> m_form1;
    TForm2* m_form2 = nullptr;  // owned by Form1
};

}  // namespace velmora
