// Every page under the tron theme: see theme_walk.mjs.

import { walkTheme } from './theme_walk.mjs';

walkTheme('tron');
