// Every page under the cream theme: see theme_walk.mjs.

import { walkTheme } from './theme_walk.mjs';

walkTheme('cream');
