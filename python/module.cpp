// The Python module `quenlo`: the control over the public host API, and the simulated adapter.
#include "bindings.h"

PYBIND11_MODULE(quenlo, m) {
  namespace py = pybind11;
  using namespace quenlo::python;
  m.doc() = R"doc(
Watch and drive an I2C bus through a serial-port bus adapter.

    import quenlo
    with quenlo.Simulator() as sim, quenlo.Control(device=sim.path) as control:
        control.on_message = print
        control.open()
        control.run(5)

Control is the control, with its automation interface as attributes and its events as
handlers; Simulator the simulated adapter on a pseudo-terminal; Error the control's errors.
)doc";
  DefineError(m);
  BindMessage(m);
  BindControl(m);
  BindSimulator(m);
  m.attr("__version__") = QUENLO_VERSION;
}
