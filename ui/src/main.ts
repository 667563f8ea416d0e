// Must stay the first import: it installs the start-up error handlers before
// any other module is evaluated.
import './boot/install';
import './boot/style.css';
