#include "program.h"

#include "accessibility.h"
#include "art.h"
#include "buildsettings.h"
#include "fonts.h"

#include "tform1.h"
#include "tform2.h"

#include <QApplication>

namespace velmora {

Program::Program(PortIo& port, int lpt1Address, int lpt2Address) : m_relays(port)
{
    // The name the desktop shows for the program. No display name is set on purpose: Qt would
    // append it to every window title that does not already end with it ("About... — Velmora").
    QApplication::setApplicationName(QStringLiteral("Velmora"));
    installAccessibility();
    QGuiApplication::setDesktopFileName(QStringLiteral(VELMORA_APP_ID));
    QApplication::setWindowIcon(programIcon());

    loadDesignFonts();
    m_form1 = std::make_unique<TForm1>(m_relays, lpt1Address, lpt2Address);
    m_form2 = new TForm2(m_form1.get());
    fitTexts(m_form1.get());  // the About dialog fits its own when first shown
    m_form1->setAboutDialog(m_form2);
}

Program::~Program() = default;

int Program::run()
{
    m_form1->show();
    return QApplication::exec();
}

}  // namespace velmora
