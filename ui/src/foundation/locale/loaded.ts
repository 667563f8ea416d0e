// The page's entry imports this before any module that shows a text, so the
// language table the page starts in is in before anything is translated (the
// English one comes with the page's first script). A table that does not load
// leaves the texts in English.
import { currentLocale } from './store';
import { loadTexts } from './texts';

await loadTexts(currentLocale()).catch(() => {});
