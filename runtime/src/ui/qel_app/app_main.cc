// The program's `main`, in a library of its own so that the tests of the
// application base can link that without it.

#include "qel/ui/qel_app/windowed_app.h"

int main(int argc, char** argv) {
  return qel::ui::RunWindowedApp(argc, argv, qel::ui::GetWindowedAppCreator());
}
