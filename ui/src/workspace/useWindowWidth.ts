import { useSyncExternalStore } from 'react';

const subscribe = (change: () => void) => {
  window.addEventListener('resize', change);
  return () => window.removeEventListener('resize', change);
};

export const useWindowWidth = () => useSyncExternalStore(subscribe, () => window.innerWidth);
