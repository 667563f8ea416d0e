// Imported first by the entry, so its body runs before any other module.
import { installStartupHandlers } from './startup';

installStartupHandlers(window);
