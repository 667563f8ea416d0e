// Imported first by the entry, so its body runs before any other module.
import { translateBootCard } from './bootFailure';
import { installStartupHandlers } from './startup';

installStartupHandlers(window);
translateBootCard();
