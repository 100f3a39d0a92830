"""Shared driver for the end-to-end tests: a private virtual display, the real program in it, a
person's hands on its window (xdotool), and what a client should see on the wire and in the
log; one module a concern, and `import qor_e2e as e2e` gives them all.

Everything started here is ended here: the display, the program and every client process.
Ports, display numbers and folders are chosen at run time, so runs never collide.
"""

# Set by main() (run.py) from the command line that CTest passes; read where they are needed.
PROGRAM = None
SCREENSHOTS = None
DISPLAY = None  # the VirtualDisplay of this run

from .processes import *  # noqa: E402,F401,F403
from .kernel import *  # noqa: E402,F401,F403
from .display import *  # noqa: E402,F401,F403
from .window import *  # noqa: E402,F401,F403
from .wine import *  # noqa: E402,F401,F403
from .wire import *  # noqa: E402,F401,F403
from .log import *  # noqa: E402,F401,F403
from .load import *  # noqa: E402,F401,F403
from .browser import *  # noqa: E402,F401,F403
from .cases import *  # noqa: E402,F401,F403
from .run import *  # noqa: E402,F401,F403
